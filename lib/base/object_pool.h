// Objects kept for reuse between calls on any thread (parsers, scratch buffers): a caller borrows
// one, a kept one or a new one, and it returns to the pool when the loan ends. The pool keeps as
// many as were on loan at once, rather than one per thread that ever needed one.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "lib/base/mutex.h"

namespace plo {

template <typename T>
class ObjectPool {
 public:
  using Make = std::function<std::unique_ptr<T>()>;
  using Keep = std::function<bool(const T&)>;

  // make builds a new object when none is kept; an object that keep refuses when it returns
  // (one that grew too large, say) is destroyed instead of kept.
  explicit ObjectPool(
      Make make, Keep keep = [](const T&) { return true; })
      : make_(std::move(make)), keep_(std::move(keep)) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // One object on loan; it returns to the pool when the loan ends. The pool must outlive it.
  class Loan {
   public:
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan() { pool_.GiveBack(std::move(object_)); }

    T& operator*() const { return *object_; }
    T* operator->() const { return object_.get(); }

   private:
    friend class ObjectPool;
    Loan(ObjectPool& pool, std::unique_ptr<T> object) : pool_(pool), object_(std::move(object)) {}

    ObjectPool& pool_;
    std::unique_ptr<T> object_;
  };

  Loan Borrow() {
    MutexLock lock(mutex_);
    if (kept_.empty()) {
      lock.Unlock();
      return Loan(*this, make_());
    }
    std::unique_ptr<T> object = std::move(kept_.back());
    kept_.pop_back();
    return Loan(*this, std::move(object));
  }

  // The objects kept now, none of them on loan.
  size_t Kept() const {
    MutexLock lock(mutex_);
    return kept_.size();
  }

 private:
  void GiveBack(std::unique_ptr<T> object) {
    if (!keep_(*object)) return;
    MutexLock lock(mutex_);
    kept_.push_back(std::move(object));
  }

  const Make make_;
  const Keep keep_;
  mutable Mutex mutex_;
  std::vector<std::unique_ptr<T>> kept_ PLO_GUARDED_BY(mutex_);
};

}  // namespace plo
