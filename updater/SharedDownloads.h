// Several devices updated in one run often need the same build. While a SharedDownloadScope is
// alive, a request for an image that another thread of the run already fetched (or is fetching)
// waits for that one and takes its bytes, provided they are the same for every device: a generic
// image, whose serial number is patched in when it is loaded. An image made for one device, or a
// failed request, is never shared: every other device asks for its own.
#pragma once

#include <functional>
#include <string>

#include "server/UpdateServerRequest.h"

class SharedDownloadScope {
  public:
    SharedDownloadScope();
    ~SharedDownloadScope();
    SharedDownloadScope(const SharedDownloadScope&) = delete;
    SharedDownloadScope& operator=(const SharedDownloadScope&) = delete;
};

// Fetches the Base64 image text of (url, fw, build, no_cal) through `fetch`, once per scope when it
// can be shared. Outside a scope it is just `fetch`. A wait for another thread's request is bounded
// by SHARED_WAIT; after that this thread fetches for itself.
bool SharedImageFetch(const std::string& url, const std::string& fw, const std::string& build, bool no_cal,
                      std::string& image, ServerFailure* failure,
                      const std::function<bool(std::string&, ServerFailure*)>& fetch);
