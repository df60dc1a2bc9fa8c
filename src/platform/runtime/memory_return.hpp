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

// A large text on its way to the page (an answer of megabytes), from its handing over until the web view has
// let go of it. The web view takes such texts at the page's pace, not at the pace they are made.
class Crossing {
 public:
  Crossing();
  ~Crossing();
  Crossing(const Crossing&) = delete;
  Crossing& operator=(const Crossing&) = delete;
};

// Waits until at most `count` large texts are crossing to the page. Work that a page can start many times at
// once, and that answers each time with a large text, waits here before it starts, so that its answers do not
// pile up in memory faster than the page takes them.
void wait_for_crossings(unsigned count);

// Large memory has just been freed with no work of its own around it (a large reply handed over).
void return_memory();

}  // namespace platform::runtime
