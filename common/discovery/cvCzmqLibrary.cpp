// The czmq and libzmq functions this program calls, each forwarding to the
// library loaded on first use (see internal/cvCzmqLibrary.h). The definitions
// repeat the library's own declarations, so the compiler checks every
// signature against the installed headers.
#include "common/discovery/internal/cvCzmqLibrary.h"

#include <czmq.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef CV_CZMQ_LIBRARY
// Soname opened at run time; a build may define CV_CZMQ_LIBRARY to name another file.
#define CV_CZMQ_LIBRARY "libczmq.so.4"
#endif

// Every function looked up in the library. The variadic ones are called
// through their fixed-argument forms where czmq has one (zsock_vsend), or
// with their arguments already gathered (bind and connect get one "%s").
// clang-format off
#define CV_CZMQ_FUNCTIONS(X)                                                                                   \
    X(zactor_new) X(zactor_destroy) X(zbeacon)                                                                 \
    X(zcert_apply) X(zcert_destroy) X(zcert_load) X(zcert_new) X(zcert_public_txt) X(zcert_secret_txt)         \
    X(zcert_save) X(zcert_save_public)                                                                         \
    X(zframe_data) X(zframe_destroy) X(zframe_recv) X(zframe_recv_nowait) X(zframe_size)                       \
    X(ziflist_address) X(ziflist_destroy) X(ziflist_first) X(ziflist_new) X(ziflist_next)                      \
    X(zmsg_new) X(zmsg_destroy) X(zmsg_first) X(zmsg_next) X(zmsg_pop) X(zmsg_popstr) X(zmsg_recv)             \
    X(zmsg_signal) X(zmsg_size) X(zmsg_addstr) X(zmsg_send)                                                    \
    X(zpoller_add) X(zpoller_destroy) X(zpoller_new) X(zpoller_terminated) X(zpoller_wait)                     \
    X(zsock_bind) X(zsock_connect) X(zsock_destroy_checked) X(zsock_new_checked) X(zsock_resolve)              \
    X(zsock_vsend) X(zsock_signal) X(zsock_set_curve_server) X(zsock_set_curve_serverkey)                      \
    X(zsock_set_identity) X(zsock_set_linger) X(zsock_set_maxmsgsize) X(zsock_set_rcvhwm)                      \
    X(zsock_set_rcvtimeo) X(zsock_set_router_mandatory) X(zsock_set_sndhwm) X(zsock_set_zap_domain)            \
    X(zstr_free) X(zstr_recv) X(zsys_handler_set) X(zsys_interface) X(zsys_set_interface)                      \
    X(zmq_msg_close) X(zmq_msg_data) X(zmq_msg_get) X(zmq_msg_init) X(zmq_msg_more) X(zmq_msg_recv)            \
    X(zmq_msg_size) X(zmq_poll) X(zmq_send) X(zmq_z85_encode)
// clang-format on

namespace {

// One function pointer per name in CV_CZMQ_FUNCTIONS, typed from the installed header's
// declaration by decltype, so a mismatched header fails to compile; all start null.
struct Functions {
#define CV_CZMQ_POINTER(name) decltype(&::name) name = nullptr;
    CV_CZMQ_FUNCTIONS(CV_CZMQ_POINTER)
#undef CV_CZMQ_POINTER
};

// Result of one load attempt: loaded is set only after every lookup succeeded, and error holds the
// reason otherwise.
struct Library {
    Functions functions;
    bool loaded = false;
    std::string error;
};

// Opens the library and resolves each listed name in list order, stopping at the first missing
// one; a partial Library keeps loaded false, so a half-filled table is never treated as usable.
Library load() {
    Library library;
    // Never closed: czmq keeps process-wide state (and an exit handler) of its own.
    void* handle = dlopen(CV_CZMQ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // Because of RTLD_NOW, the library's own undefined symbols are resolved at open time, so a
    // broken install fails here rather than at a later call.
    if (handle == nullptr) {
        const char* why = dlerror();
        // dlerror may return null, so a fixed message stands in.
        library.error = why != nullptr ? why : "cannot load " CV_CZMQ_LIBRARY;
        return library;
    }
    // dlsym on the handle also searches what the library itself loaded, so
    // libzmq's functions are found through czmq's handle.
#define CV_CZMQ_LOOKUP(name)                                                            \
    library.functions.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
    if (library.functions.name == nullptr) {                                            \
        library.error = CV_CZMQ_LIBRARY " has no " #name;                               \
        return library;                                                                 \
    }
    // Expands to one lookup per name; a null from dlsym returns early with that name in the error
    // text.
    CV_CZMQ_FUNCTIONS(CV_CZMQ_LOOKUP)
#undef CV_CZMQ_LOOKUP
    library.loaded = true;
    return library;
}

// The function-local static runs load exactly once, even when threads race on the first call, and
// its result, failed or not, lasts for the process.
const Library& library() {
    static const Library instance = load();
    return instance;
}

// The first call loads the library when nothing has yet. The entry points of
// discovery and sharing check the load before anything else, so a failed load
// met here is a fault of this program, not of the machine.
const Functions& api() {
    const Library& lib = library();
    if (!lib.loaded) {
        std::fprintf(stderr, "czmq used without being loaded: %s\n", lib.error.c_str());
        // Aborts rather than calling through a null pointer; the error text of the failed load is
        // printed first.
        std::abort();
    }
    return lib.functions;
}

// Expands a printf format into a std::string; the argument list is copied for the sizing pass
// because a va_list may be traversed only once.
std::string format(const char* text, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, text, copy);
    va_end(copy);
    // A negative length means a formatting error and 0 an empty text; both give an empty string.
    if (length <= 0) return {};
    std::string result(static_cast<size_t>(length), '\0');
    // Size plus one lets vsnprintf write its terminating null into the slot std::string keeps
    // after its characters.
    std::vsnprintf(result.data(), result.size() + 1, text, arguments);
    return result;
}

}  // namespace

// Triggers the load on the first call; 1 when every function was found.
extern "C" int cvCzmqLibrary_Load(void) { return library().loaded ? 1 : 0; }

// Empty after a successful load; the text lives as long as the process.
extern "C" const char* cvCzmqLibrary_Error(void) { return library().error.c_str(); }

// --- czmq ---------------------------------------------------------------------------------------------

zactor_t* zactor_new(zactor_fn task, void* args) { return api().zactor_new(task, args); }
// Each wrapper forwards unchanged to the pointer of the same name; a call made after a failed load
// ends in the abort of api().
void zactor_destroy(zactor_t** self_p) { api().zactor_destroy(self_p); }
void zbeacon(zsock_t* pipe, void* unused) { api().zbeacon(pipe, unused); }

void zcert_apply(zcert_t* self, void* socket) { api().zcert_apply(self, socket); }
void zcert_destroy(zcert_t** self_p) { api().zcert_destroy(self_p); }
zcert_t* zcert_load(const char* filename) { return api().zcert_load(filename); }
zcert_t* zcert_new(void) { return api().zcert_new(); }
const char* zcert_public_txt(zcert_t* self) { return api().zcert_public_txt(self); }
const char* zcert_secret_txt(zcert_t* self) { return api().zcert_secret_txt(self); }
int zcert_save(zcert_t* self, const char* filename) { return api().zcert_save(self, filename); }
int zcert_save_public(zcert_t* self, const char* filename) { return api().zcert_save_public(self, filename); }

byte* zframe_data(zframe_t* self) { return api().zframe_data(self); }
void zframe_destroy(zframe_t** self_p) { api().zframe_destroy(self_p); }
zframe_t* zframe_recv(void* source) { return api().zframe_recv(source); }
zframe_t* zframe_recv_nowait(void* source) { return api().zframe_recv_nowait(source); }
size_t zframe_size(zframe_t* self) { return api().zframe_size(self); }

const char* ziflist_address(ziflist_t* self) { return api().ziflist_address(self); }
void ziflist_destroy(ziflist_t** self_p) { api().ziflist_destroy(self_p); }
const char* ziflist_first(ziflist_t* self) { return api().ziflist_first(self); }
ziflist_t* ziflist_new(void) { return api().ziflist_new(); }
const char* ziflist_next(ziflist_t* self) { return api().ziflist_next(self); }

zmsg_t* zmsg_new(void) { return api().zmsg_new(); }
void zmsg_destroy(zmsg_t** self_p) { api().zmsg_destroy(self_p); }
zframe_t* zmsg_first(zmsg_t* self) { return api().zmsg_first(self); }
zframe_t* zmsg_next(zmsg_t* self) { return api().zmsg_next(self); }
zframe_t* zmsg_pop(zmsg_t* self) { return api().zmsg_pop(self); }
char* zmsg_popstr(zmsg_t* self) { return api().zmsg_popstr(self); }
zmsg_t* zmsg_recv(void* source) { return api().zmsg_recv(source); }
int zmsg_signal(zmsg_t* self) { return api().zmsg_signal(self); }
size_t zmsg_size(zmsg_t* self) { return api().zmsg_size(self); }
int zmsg_addstr(zmsg_t* self, const char* string) { return api().zmsg_addstr(self, string); }
int zmsg_send(zmsg_t** self_p, void* dest) { return api().zmsg_send(self_p, dest); }

int zpoller_add(zpoller_t* self, void* reader) { return api().zpoller_add(self, reader); }
void zpoller_destroy(zpoller_t** self_p) { api().zpoller_destroy(self_p); }
bool zpoller_terminated(zpoller_t* self) { return api().zpoller_terminated(self); }
// Returns the ready reader, or null on time-out or termination; zpoller_terminated tells which.
void* zpoller_wait(zpoller_t* self, int timeout) { return api().zpoller_wait(self, timeout); }

// Readers up to the null pointer, as czmq's own zpoller_new adds them.
zpoller_t* zpoller_new(void* reader, ...) {
    // The loaded zpoller_new gets only the first reader and the terminating null; the rest are
    // added one by one because a va_list cannot be passed on to a variadic function.
    zpoller_t* self = api().zpoller_new(reader, nullptr);
    // A null first reader means an empty list, so the variadic arguments are not read at all.
    if (self == nullptr || reader == nullptr) return self;
    va_list readers;
    va_start(readers, reader);
    for (void* next = va_arg(readers, void*); next != nullptr; next = va_arg(readers, void*)) {
        if (api().zpoller_add(self, next) != 0) {
            // A failed add destroys the poller, which leaves self null, so the caller gets null
            // rather than a poller missing readers.
            api().zpoller_destroy(&self);
            break;
        }
    }
    va_end(readers);
    return self;
}

int zsock_bind(zsock_t* self, const char* text, ...) {
    va_list arguments;
    va_start(arguments, text);
    const std::string endpoint = format(text, arguments);
    va_end(arguments);
    return api().zsock_bind(self, "%s", endpoint.c_str());
}

int zsock_connect(zsock_t* self, const char* text, ...) {
    va_list arguments;
    va_start(arguments, text);
    const std::string endpoint = format(text, arguments);
    va_end(arguments);
    return api().zsock_connect(self, "%s", endpoint.c_str());
}

void zsock_destroy_checked(zsock_t** self_p, const char* filename, size_t line_nbr) {
    api().zsock_destroy_checked(self_p, filename, line_nbr);
}
zsock_t* zsock_new_checked(int type, const char* filename, size_t line_nbr) {
    return api().zsock_new_checked(type, filename, line_nbr);
}
void* zsock_resolve(void* self) { return api().zsock_resolve(self); }

int zsock_send(void* self, const char* picture, ...) {
    va_list arguments;
    va_start(arguments, picture);
    // zsock_vsend takes the gathered list directly, so the picture's arguments reach czmq
    // unchanged.
    const int result = api().zsock_vsend(self, picture, arguments);
    va_end(arguments);
    return result;
}

int zsock_signal(void* self, byte status) { return api().zsock_signal(self, status); }
void zsock_set_curve_server(void* self, int value) { api().zsock_set_curve_server(self, value); }
void zsock_set_curve_serverkey(void* self, const char* value) {
    api().zsock_set_curve_serverkey(self, value);
}
void zsock_set_identity(void* self, const char* value) { api().zsock_set_identity(self, value); }
void zsock_set_linger(void* self, int value) { api().zsock_set_linger(self, value); }
void zsock_set_maxmsgsize(void* self, int value) { api().zsock_set_maxmsgsize(self, value); }
void zsock_set_rcvhwm(void* self, int value) { api().zsock_set_rcvhwm(self, value); }
void zsock_set_rcvtimeo(void* self, int value) { api().zsock_set_rcvtimeo(self, value); }
void zsock_set_router_mandatory(void* self, int value) { api().zsock_set_router_mandatory(self, value); }
void zsock_set_sndhwm(void* self, int value) { api().zsock_set_sndhwm(self, value); }
void zsock_set_zap_domain(void* self, const char* value) { api().zsock_set_zap_domain(self, value); }

void zstr_free(char** string_p) { api().zstr_free(string_p); }
char* zstr_recv(void* source) { return api().zstr_recv(source); }

// One multipart message of the strings up to the null pointer, as czmq's own
// zstr_sendx sends them.
int zstr_sendx(void* dest, const char* string, ...) {
    const Functions& f = api();
    // Built from the loaded zmsg functions through the table f, since zstr_sendx itself is not
    // looked up in the library.
    zmsg_t* message = f.zmsg_new();
    if (message == nullptr) return -1;
    va_list strings;
    va_start(strings, string);
    // The first string is a named parameter, so the loop starts with it and then reads the rest up
    // to the null pointer; zstr_sendx(agent, "SILENCE", nullptr) sends one frame.
    for (const char* part = string; part != nullptr; part = va_arg(strings, const char*)) {
        // On a failed add the list is closed and the partly built message destroyed before
        // returning -1.
        if (f.zmsg_addstr(message, part) != 0) {
            va_end(strings);
            f.zmsg_destroy(&message);
            return -1;
        }
    }
    va_end(strings);
    // Returns the result of zmsg_send, 0 on success in czmq.
    return f.zmsg_send(&message, dest);
}

void zsys_handler_set(zsys_handler_fn* handler_fn) { api().zsys_handler_set(handler_fn); }
const char* zsys_interface(void) { return api().zsys_interface(); }
void zsys_set_interface(const char* value) { api().zsys_set_interface(value); }

// --- libzmq -------------------------------------------------------------------------------------------

int zmq_msg_close(zmq_msg_t* msg) { return api().zmq_msg_close(msg); }
void* zmq_msg_data(zmq_msg_t* msg) { return api().zmq_msg_data(msg); }
int zmq_msg_get(const zmq_msg_t* msg, int property) { return api().zmq_msg_get(msg, property); }
int zmq_msg_init(zmq_msg_t* msg) { return api().zmq_msg_init(msg); }
int zmq_msg_more(const zmq_msg_t* msg) { return api().zmq_msg_more(msg); }
int zmq_msg_recv(zmq_msg_t* msg, void* socket, int flags) { return api().zmq_msg_recv(msg, socket, flags); }
size_t zmq_msg_size(const zmq_msg_t* msg) { return api().zmq_msg_size(msg); }
// timeout is passed on as given; in libzmq it is in milliseconds and -1 waits without end.
int zmq_poll(zmq_pollitem_t* items, int count, long timeout) { return api().zmq_poll(items, count, timeout); }
int zmq_send(void* socket, const void* buffer, size_t length, int flags) {
    return api().zmq_send(socket, buffer, length, flags);
}
// dest needs room for the Z85 text of size bytes plus a null, size being a multiple of 4 as libzmq
// requires.
char* zmq_z85_encode(char* dest, const uint8_t* data, size_t size) {
    return api().zmq_z85_encode(dest, data, size);
}
