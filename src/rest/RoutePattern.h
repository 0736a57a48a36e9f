#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace Zembrix::Kzp::Rest {

// A route's path template compiled for matching request paths.
//
// The template is scanned for literal segments "/name" (letters, digits,
// '-' and '_'), each optionally followed directly by one parameter segment
// "/{name}"; every other character of the template is dropped. A path
// matches when it consists of exactly these segments in order: literals
// compared without regard to letter case, each parameter taking one
// non-empty segment of the same characters. A template without a literal
// segment matches only the empty path.
//
// Matching is a plain scan with no regular expression, so request paths of
// any length cost linear time and no stack.
class RoutePattern {
public:
    explicit RoutePattern(std::string_view pathTemplate);

    // On a match, `captures` holds the parameter values in template order,
    // in the letter case of the path.
    bool Match(std::string_view path, std::vector<std::string>& captures) const;

    // Parameter names in template order.
    const std::vector<std::string>& Parameters() const noexcept { return parameters_; }

private:
    struct Segment {
        // Empty for a parameter segment.
        std::string literal;
        bool parameter = false;
    };

    std::vector<Segment> segments_;
    std::vector<std::string> parameters_;
};

}  // namespace Zembrix::Kzp::Rest
