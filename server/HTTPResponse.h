// One HTTP answer: the URL as sent, the status code and the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class HTTPResponse {
  public:
    explicit HTTPResponse(const char* request);

    const char* get_request() const { return request_.c_str(); }
    int64_t get_status() const { return status_; }
    // Modifiable so callers can split the body in place; it stays NUL-terminated.
    char* get_response() { return body_.data(); }
    const std::string& body() const { return body_; }
    void set_status(int64_t status) { status_ = status; }
    void process(const char* data, size_t count) { body_.append(data, count); }

  private:
    std::string request_;
    int64_t status_ = 0;
    std::string body_;
};
