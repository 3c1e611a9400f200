// One HTTP answer: the URL as sent, the status code and the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Takes the body of a 200 answer as it arrives, in place of the response gathering it.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // The answer announces `bytes` of body (at most the response's limit); called before the first Take.
    virtual void Expect(size_t bytes) = 0;
    virtual void Take(const char* data, size_t length) = 0;
};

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

    // Body bytes received so far, gathered or handed to the sink.
    size_t received() const { return received_; }
    void count_received(size_t bytes) { received_ += bytes; }
    // With a sink, the body of a 200 answer goes to it and body() stays empty; any other answer is
    // gathered as usual.
    void set_sink(BodySink* sink) { sink_ = sink; }
    BodySink* sink() const { return sink_; }
    // Set once the status is known, at the first piece of body.
    bool streaming() const { return streaming_; }
    void set_streaming(bool streaming) { streaming_ = streaming; }
    bool receiving() const { return receiving_; }
    void set_receiving() { receiving_ = true; }
    // True once memory for the answer ran out; the transfer is then cut.
    bool out_of_memory() const { return outOfMemory_; }
    void set_out_of_memory() { outOfMemory_ = true; }
    // The libcurl handle of the transfer, so the body callback can read the status and length.
    void set_handle(void* handle) { handle_ = handle; }
    void* handle() const { return handle_; }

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
    size_t received_ = 0;
    BodySink* sink_ = nullptr;
    bool streaming_ = false;
    bool receiving_ = false;
    bool outOfMemory_ = false;
    void* handle_ = nullptr;
};
