/*
 * Keeps the process-wide CURVE state for shared links: the client public keys each ZAP domain
 * accepts, the one ZAP handler thread that answers libzmq's authentication requests, and the keys
 * client streams use for each server address and port. AuthRegister starts the handler when the
 * first domain is registered, and AuthUnregister stops it once the last domain is gone. Between
 * those calls, the handler checks the domain table for each request. All three tables live in one
 * leaked singleton behind one mutex.
 */
#include "common/share/internal/cvShareAuth.h"

#include <czmq.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "common/base/cvTrace.h"
#include "common/discovery/internal/cvCzmqInit.h"

namespace cvshare {

namespace {

// Where libzmq looks for the process's ZAP handler (RFC 27).
constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
// The handler wakes at least this often, so a stop request on its pipe is never waited on for
// long.
constexpr int kZapPollMs = 1000;

struct Auth {
    std::mutex lock;
    // Domain name to the set of accepted client public keys, each as Z85 text.
    std::map<std::string, std::set<std::string>> domains;
    zactor_t* handler = nullptr;
    // Keyed by (address in network byte order, port); read when a client stream is created.
    std::map<std::pair<uint32_t, uint16_t>, ClientKeys> clients;
};

Auth& auth() {
    static Auth* instance = new Auth;  // outlives every static destructor
    return *instance;
}

// Returns an empty string for a missing frame, so a short ZAP request yields empty fields and is
// refused rather than crashing.
std::string frameText(zmsg_t* message) {
    char* text = zmsg_popstr(message);
    std::string result = text != nullptr ? text : "";
    zstr_free(&text);
    return result;
}

// The verdict on one ZAP request. Domains this library did not register are
// not its business and pass, so other sockets of the process are not hurt by
// the handler's presence.
bool allowed(const std::string& domain, const std::string& mechanism, zframe_t* credentials) {
    std::lock_guard<std::mutex> guard(auth().lock);
    auto found = auth().domains.find(domain);
    if (found == auth().domains.end()) return true;
    // A registered domain accepts only CURVE with a 32-byte public key. A directory with no
    // certificates leaves an empty set, which refuses every client.
    if (mechanism != "CURVE" || credentials == nullptr || zframe_size(credentials) != 32) return false;
    // 32 key bytes encode to 40 Z85 characters, plus the terminating 0.
    char key[kKeyText + 1];
    zmq_z85_encode(key, zframe_data(credentials), 32);
    return found->second.count(key) != 0;
}

void handlerMain(zsock_t* pipe, void* argument) {
    zsock_t* zap = zsock_new(ZMQ_REP);
    const bool bound = zap != nullptr && zsock_bind(zap, "%s", kZapEndpoint) == 0;
    // Stored before the signal, because zactor_new in AuthRegister returns only after the signal
    // and then reads this flag.
    static_cast<std::atomic<bool>*>(argument)->store(bound);
    zsock_signal(pipe, 0);
    // If the bind failed, usually because another handler holds the endpoint, no poller is made
    // and the thread ends at once.
    zpoller_t* poller = bound ? zpoller_new(pipe, zap, nullptr) : nullptr;
    while (poller != nullptr) {
        void* which = zpoller_wait(poller, kZapPollMs);
        if (zpoller_terminated(poller) || which == pipe) break;
        if (which != zap) continue;
        zmsg_t* request = zmsg_recv(zap);
        if (request == nullptr) continue;
        // ZAP request frames in order: version, request id, domain, peer address, routing id,
        // mechanism, then the credentials.
        const std::string version = frameText(request);
        const std::string id = frameText(request);
        const std::string domain = frameText(request);
        const std::string address = frameText(request);
        frameText(request);  // routing id
        const std::string mechanism = frameText(request);
        zframe_t* credentials = zmsg_pop(request);
        const bool ok = version == "1.0" && allowed(domain, mechanism, credentials);
        if (!ok) cvTrace(CV_TRACE_SERVER, "cvServer: %s client from %s refused\n", mechanism.c_str(), address.c_str());
        zframe_destroy(&credentials);
        zmsg_destroy(&request);
        // Reply frames: version, the echoed request id, status code, status text, an empty user id
        // and empty metadata.
        zstr_sendx(zap, "1.0", id.c_str(), ok ? "200" : "400", ok ? "OK" : "No access", "", "", nullptr);
    }
    zpoller_destroy(&poller);
    zsock_destroy(&zap);
}

}  // namespace

// Skips dot entries, anything that is not a regular file, and files czmq cannot load as
// certificates. A missing directory gives an empty set.
std::set<std::string> LoadPublicKeys(const std::string& directory) {
    std::set<std::string> keys;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return keys;
    while (dirent* entry = readdir(dir)) {
        const std::string path = directory + "/" + entry->d_name;
        struct stat st;
        if (entry->d_name[0] == '.' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        zcert_t* cert = zcert_load(path.c_str());
        if (cert == nullptr) continue;
        keys.insert(zcert_public_txt(cert));
        zcert_destroy(&cert);
    }
    closedir(dir);
    return keys;
}

bool AuthRegister(const std::string& domain, std::set<std::string> keys) {
    if (!cvCzmq_Init()) return false;
    std::lock_guard<std::mutex> guard(auth().lock);
    if (auth().handler == nullptr) {
        // The handler takes the lock for each verdict, never while starting.
        std::atomic<bool> bound{false};
        auth().handler = zactor_new(handlerMain, &bound);
        // An actor whose thread could not bind is useless, so it is torn down and registration
        // fails.
        if (auth().handler != nullptr && !bound) zactor_destroy(&auth().handler);
        if (auth().handler == nullptr) {
            cvTrace(CV_TRACE_SERVER, "cvServer: no ZAP handler (is another one running?)\n");
            return false;
        }
    }
    // Registering a domain again replaces its key set.
    auth().domains[domain] = std::move(keys);
    return true;
}

void AuthUnregister(const std::string& domain) {
    zactor_t* stop = nullptr;
    {
        std::lock_guard<std::mutex> guard(auth().lock);
        auth().domains.erase(domain);
        if (auth().domains.empty()) std::swap(stop, auth().handler);
    }
    // Destroying the actor waits for its thread, which may be blocked on the lock inside allowed.
    // That is why the destroy happens after the guard is released.
    zactor_destroy(&stop);
}

void SetClientKeys(uint32_t address, uint16_t port, const ClientKeys& keys) {
    std::lock_guard<std::mutex> guard(auth().lock);
    // An empty server key removes the entry, so streams to that address and port go back to plain
    // connections.
    if (keys.serverPublicKey.empty())
        auth().clients.erase({address, port});
    else
        auth().clients[{address, port}] = keys;
}

bool GetClientKeys(uint32_t address, uint16_t port, ClientKeys* keys) {
    std::lock_guard<std::mutex> guard(auth().lock);
    auto found = auth().clients.find({address, port});
    if (found == auth().clients.end()) return false;
    *keys = found->second;
    return true;
}

}  // namespace cvshare
