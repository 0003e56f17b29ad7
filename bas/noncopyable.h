// Base of classes whose instances own a resource or an identity and must never be copied
// or moved (threads, workers, devices); deriving says so once instead of four deletions.
#pragma once

namespace vesk {

class NonCopyable {
 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;

 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;
};

}  // namespace vesk
