#pragma once
// Gives memory freed by large documents back to the system, on a thread of its own, once no work on a large
// document has been under way for a moment. The allocator keeps the high-water mark of every thread's arena
// otherwise.
namespace platform::runtime {

// Work on a large document, from the guard's making to its end. Movable, so that the work it marks may pass
// from thread to thread; a moved-from guard marks nothing.
class LargeWork {
 public:
  LargeWork();
  ~LargeWork();
  LargeWork(LargeWork&& other) noexcept : marks_(other.marks_) { other.marks_ = false; }
  LargeWork& operator=(LargeWork&&) = delete;
  LargeWork(const LargeWork&) = delete;

 private:
  bool marks_ = true;
};

// Large memory has just been freed with no work of its own around it (a large reply handed over).
void return_memory();

}  // namespace platform::runtime
