#pragma once
// Gives memory freed by large documents back to the system, on a thread of its own, once no work on a large
// document has been under way for a moment. The allocator keeps the high-water mark of every thread's arena
// otherwise.
namespace platform::runtime {

// Work on a large document, from the guard's making to its end. Work that passes from thread to thread shares
// one guard.
class LargeWork {
 public:
  LargeWork();
  ~LargeWork();
  LargeWork(const LargeWork&) = delete;
  LargeWork& operator=(const LargeWork&) = delete;
};

// Large memory has just been freed with no work of its own around it (a large reply handed over).
void return_memory();

}  // namespace platform::runtime
