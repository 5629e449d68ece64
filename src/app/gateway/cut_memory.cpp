#include "app/gateway/cut_memory.hpp"

#include <algorithm>
#include <cstring>

namespace tolvar::gateway {

std::size_t CutMemory::DigestHash::operator()(const Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // a digest's bytes are as good as any hash of them
    return h;
}

CutMemory::CutMemory(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<RememberedCut> CutMemory::find(const Digest& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->second;
}

void CutMemory::remember(const Digest& key, const RememberedCut& cut) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
        it->second->second = cut;
        entries_.splice(entries_.begin(), entries_, it->second);
        return;
    }
    if (entries_.size() >= capacity_) {
        index_.erase(entries_.back().first);
        entries_.pop_back();
    }
    entries_.emplace_front(key, cut);
    index_.emplace(key, entries_.begin());
}

std::size_t CutMemory::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace tolvar::gateway
