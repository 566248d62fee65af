// Planted for scripts/check-thread-safety.sh: a guarded member written
// without its mutex, which the check must refuse.
#include "pkg/base/mutex.h"

class Counter {
 public:
  void Add() { ++count_; }

 private:
  kivo::base::Mutex mu_;
  int count_ KIVO_GUARDED_BY(mu_) = 0;
};

int main() {
  Counter counter;
  counter.Add();
}
