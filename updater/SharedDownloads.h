// Several devices updated in one run often need the same build. While a SharedDownloadScope is
// alive, a request for an image that another thread of the run already fetched (or is fetching)
// waits for that one and takes its bytes, provided they are the same for every device: a generic
// image, whose serial number is patched in when it is loaded. An image made for one device, or a
// failed request, is never shared: every other device asks for its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/UpdateServerRequest.h"

class SharedDownloadScope {
  public:
    SharedDownloadScope();
    ~SharedDownloadScope();
    SharedDownloadScope(const SharedDownloadScope&) = delete;
    SharedDownloadScope& operator=(const SharedDownloadScope&) = delete;
};

// Whether a scope is alive: only then may a fetched image be wanted whole by another thread.
bool SharedDownloadsActive();

// Image bytes one thread fetched and others of the run take as they are.
using SharedImage = std::shared_ptr<const std::vector<unsigned char>>;

// A copy of a fetched image for the other threads, or null when it cannot serve them (not a generic
// image, or not an image at all).
SharedImage ShareableImage(const unsigned char* bytes, size_t length);

// Fetches the image of (url, fw, build, no_cal) through `fetch`, once per scope when it can be shared.
// When another thread of the run already fetched a shareable one, `taken` receives its bytes and `fetch`
// is not called; otherwise `fetch` runs and, when it succeeds, `publish` offers its result to the others.
// Outside a scope it is just `fetch`. A wait for another thread's request is bounded by a few minutes;
// after that this thread fetches for itself.
bool SharedImageFetch(const std::string& url, const std::string& fw, const std::string& build, bool no_cal,
                      SharedImage& taken, ServerFailure* failure,
                      const std::function<bool(ServerFailure*)>& fetch,
                      const std::function<SharedImage()>& publish);
