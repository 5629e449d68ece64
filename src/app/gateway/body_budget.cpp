#include "app/gateway/body_budget.hpp"

namespace tolvar::gateway {

bool BodyBudget::reserve(uint64_t bytes) {
    uint64_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > total_ || used > total_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

std::optional<BodyBudget::Share> BodyBudget::take(uint64_t bytes) {
    Share share(this);
    if (!share.growTo(bytes)) return std::nullopt;
    return share;
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

bool BodyBudget::Share::growTo(uint64_t bytes) {
    if (bytes <= bytes_) return true;
    if (!budget_ || !budget_->reserve(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
}

void BodyBudget::Share::release() {
    if (budget_ && bytes_) budget_->giveBack(bytes_);
    bytes_ = 0;
}

}  // namespace tolvar::gateway
