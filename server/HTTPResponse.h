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
    std::string& body() { return body_; }
    void set_status(int64_t status) { status_ = status; }
    void process(const char* data, size_t count) { body_.append(data, count); }

    // The most body bytes this answer may take; more ends the transfer (see _rcv_data).
    void set_limit(size_t bytes) { limit_ = bytes; }
    size_t limit() const { return limit_; }
    // True once an arrival was refused for going over the limit.
    bool overflowed() const { return overflowed_; }
    void set_overflowed() { overflowed_ = true; }

  private:
    std::string request_;
    int64_t status_ = 0;
    std::string body_;
    size_t limit_ = SIZE_MAX;
    bool overflowed_ = false;
};
