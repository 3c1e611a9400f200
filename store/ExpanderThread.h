// Runs an ImageExpander on a thread of its own while a download goes on, so expanding one piece of the
// image never holds up the reception of the next. The bytes pass through a fixed ring, so a large image
// costs no more memory here than the ring; when the expansion falls behind, Feed waits for room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "store/ImageBytes.h"
#include "store/ImageExpander.h"

class ExpanderThread {
  public:
    // Without a thread to spare, the bytes are expanded by the caller of Feed instead.
    explicit ExpanderThread(ImageExpander& expander);
    // Stops the thread, as Finish does.
    ~ExpanderThread();
    ExpanderThread(const ExpanderThread&) = delete;
    ExpanderThread& operator=(const ExpanderThread&) = delete;

    // As ImageExpander::Expect; before the first Feed.
    void Expect(size_t bytes);
    // The next bytes of the image file, in order: copied, so they may be reused on return.
    void Feed(const unsigned char* data, size_t length);
    // Waits until every byte fed has been expanded and stops the thread; the expander is then the
    // caller's again.
    void Finish();

  private:
    void Run();

    ImageExpander& expander_;
    std::mutex mutex_;
    std::condition_variable changed_;
    ImageBytes ring_;
    size_t written_ = 0;  // bytes ever put in the ring
    size_t read_ = 0;     // bytes ever taken out by the thread
    bool ending_ = false;
    std::thread worker_;
};
