#pragma once
#include <functional>

namespace Zembrix::Kzp {

// Runs its action exactly once when the scope that owns it is left.
class Finally {
public:
    explicit Finally(std::function<void()> action) : action_(std::move(action)) {}
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;
    ~Finally();

private:
    std::function<void()> action_;
};

}  // namespace Zembrix::Kzp
