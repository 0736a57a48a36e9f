#pragma once
#include <initializer_list>
#include <map>
#include <utility>

namespace Zembrix::Kzp::Utils {

// Two-way table of fixed pairs. Lookups of a key that is not in the table
// throw std::out_of_range ("map::at").
template <typename L, typename R>
class Bimap {
public:
    Bimap(std::initializer_list<std::pair<L, R>> pairs) {
        for (const auto& [left, right] : pairs) {
            left_.emplace(left, right);
            right_.emplace(right, left);
        }
    }

    const R& Left(const L& key) const { return left_.at(key); }
    const L& Right(const R& key) const { return right_.at(key); }

private:
    std::map<L, R> left_;
    std::map<R, L> right_;
};

}  // namespace Zembrix::Kzp::Utils
