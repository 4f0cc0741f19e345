// The WAN rig: namespaces, the veth pair between them, the test controller
// process and covrad started in the ap namespace.
#include "covrad_wan_rig.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

#include "libcovrad/covrad_mib.h"

namespace covradrig
{

namespace
{

std::atomic<unsigned> counter{0};

// Builds a name that doesn't repeat within this process and is unlikely to clash with another test
// process. In process 12345 the first call with "cwa" gives "cwa12345x0". Linux limits interface
// names to 15 characters; a three-letter stem, at most five pid digits and the "x" leave six for
// the counter, so keep interface stems short.
std::string unique(const std::string &stem)
{
    return stem + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
}

// Prints one line with two hex words: the private key in DER, then the SHA-256 of the DER public
// key info. start() reads them in that order.
const char *KEY_SCRIPT = R"(
import hashlib
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives import serialization as s
k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
priv = k.private_bytes(s.Encoding.DER, s.PrivateFormat.TraditionalOpenSSL, s.NoEncryption())
spki = k.public_key().public_bytes(s.Encoding.DER, s.PublicFormat.SubjectPublicKeyInfo)
print(priv.hex(), hashlib.sha256(spki).hexdigest())
)";

} // namespace

TestController::TestController(const std::string &netns, const std::string &dir)
    : netns_(netns), dir_(dir), record_(dir + "/controller.record")
{
}

TestController::~TestController()
{
    stop();
}

// Starts the controller and returns true once a "ready " line shows up in the record. It can be
// called again to restart with other options, since it first stops the process still held.
bool TestController::start(const ControllerOptions &options)
{
    stop();
    // The old record has to go once its writer has stopped and before the new process starts;
    // otherwise a "ready " line from the earlier run would satisfy the wait below at once.
    unlink(record_.c_str());
    std::vector<std::string> argv = {"ip",       "netns",          "exec", netns_,
                                     COVRAD_TESTCTL_EXE, "--listen", options.listen,
                                     "--record", record_};
    if (options.rsa) {
        std::string key_file = dir_ + "/controller.key";
        // The key is made once per object, so a restart uses the same key file and
        // key_fingerprint_hex() stays valid across restarts.
        if (fingerprint_.empty()) {
            auto r = testsupport::run({"/usr/bin/python3", "-c", KEY_SCRIPT});
            std::istringstream in(r.out);
            std::string priv, fp;
            if (r.status != 0 || !(in >> priv >> fp))
                return false;
            std::ofstream(key_file) << priv << "\n";
            fingerprint_ = testsupport::unhex(fp);
        }
        argv.insert(argv.end(), {"--rsa", key_file});
    }
    if (!options.psk.empty())
        argv.insert(argv.end(), {"--psk", options.psk});
    for (const auto &a : options.answers)
        argv.insert(argv.end(), {"--answer", a});
    int fds[2];
    // Close-on-exec keeps programs started later from inheriting the write end, which would hold
    // the controller's input open after stop() closes it.
    if (pipe2(fds, O_CLOEXEC) < 0)
        return false;
    // Opened for appending, so the log keeps the output of earlier runs, unlike the record.
    int log = open((dir_ + "/controller.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                   0644);
    pid_ = testsupport::spawn(argv, fds[0], log, log);
    close(fds[0]);
    close(log);
    stdin_ = fds[1];
    if (pid_ < 0)
        return false;
    return wait_for("ready ", 20000);
}

// Ends the process and reaps it, escalating to SIGKILL if the wait runs out. Calling it with
// nothing running is harmless.
void TestController::stop(int sig)
{
    // A SIGKILL must land before the pipe is closed, or the controller could see end of input and
    // shut down in an orderly way first.
    if (pid_ > 0 && sig == SIGKILL)
        kill(pid_, SIGKILL);
    // Done before the pid check because a failed spawn in start() leaves the pipe open with no
    // process behind it.
    if (stdin_ >= 0)
        close(stdin_);
    stdin_ = -1;
    if (pid_ <= 0)
        return;
    kill(pid_, sig);
    bool ended = testsupport::wait_for(
        [&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000);
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

bool TestController::running()
{
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::vector<std::string> TestController::lines() const
{
    std::vector<std::string> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::string TestController::text() const
{
    std::string t = testsupport::read_file(record_);
    return t + "--- controller log ---\n" + testsupport::read_file(dir_ + "/controller.log");
}

bool TestController::wait_for(const std::string &what, int timeout_ms) const
{
    return testsupport::wait_for([&] { return count(what) > 0; }, timeout_ms);
}

// Counts lines, not occurrences: a line that holds the text twice adds one. The record is read
// afresh on each call.
size_t TestController::count(const std::string &what) const
{
    size_t n = 0;
    for (const auto &l : lines())
        if (l.find(what) != std::string::npos)
            n++;
    return n;
}

// Returns the whole record lines whose first word is "pdu" and whose third word equals the name
// exactly.
std::vector<std::string> TestController::pdus(const std::string &name) const
{
    std::vector<std::string> out;
    for (const auto &l : lines()) {
        std::istringstream in(l);
        std::string word, type, kind;
        if (in >> word >> type >> kind && word == "pdu" && kind == name)
            out.push_back(l);
    }
    return out;
}

// True means that the whole line went into the pipe, not that the controller has acted on it;
// callers look for the outcome in the record.
bool TestController::command(const std::string &line)
{
    if (stdin_ < 0)
        return false;
    std::string text = line + "\n";
    return write(stdin_, text.data(), text.size()) == ssize_t(text.size());
}

bool TestController::answer(const std::string &spec)
{
    if (!command("answer " + spec))
        return false;
    // Waiting for either outcome lets a rejected answer return false straight away instead of
    // using up the timeout.
    return testsupport::wait_for(
        [&] { return count("ok answer " + spec) + count("error answer " + spec) > 0; }, 10000) &&
           count("ok answer " + spec) > 0;
}

// Works in two stages: wait for the request to be sent and learn its number, then wait for the
// response or failure with that number. timeout_ms covers the second stage only. If that runs out,
// sent is true while answered is false and error is empty.
TestController::Reply TestController::send(const std::string &request, int timeout_ms)
{
    Reply r;
    // Taken before the command is written, so outcomes of earlier sends are skipped. With 7 lines
    // recorded, the search starts at index 7, the eighth line.
    size_t before = lines().size();
    if (!command("send " + request)) {
        r.error = "the controller is not running";
        return r;
    }
    // Commands are handled in order: the first "sent" or "error send" line
    // after ours is its outcome.
    std::string n;
    bool done = testsupport::wait_for(
        [&] {
            auto all = lines();
            for (size_t i = before; i < all.size(); i++) {
                std::istringstream in(all[i]);
                std::string word, second;
                in >> word >> second;
                if (word == "sent") {
                    r.sent = true;
                    // The second word of the "sent" line is the request number; after "sent 4" the
                    // next stage accepts only "response 4 ..." or "failure 4 ...".
                    n = second;
                    return true;
                }
                if (word == "error" && second == "send") {
                    r.error = all[i];
                    return true;
                }
            }
            return false;
        },
        10000);
    if (!done) {
        r.error = "no outcome recorded";
        return r;
    }
    if (!r.sent)
        return r;
    testsupport::wait_for(
        [&] {
            for (const auto &l : lines()) {
                std::istringstream in(l);
                std::string word, num, kind, reply;
                in >> word >> num;
                if (num != n)
                    continue;
                if (word == "response") {
                    in >> kind >> reply;
                    r.answered = true;
                    r.reply = reply;
                    // A missing or non-numeric code becomes -1, and the response still counts as
                    // answered.
                    if (!(in >> r.code))
                        r.code = -1;
                    r.line = l;
                    return true;
                }
                if (word == "failure") {
                    r.error = r.line = l;
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return r;
}

// Returns the first value with this name, or an empty string if there is none. In "pdu x y | a: 5
// | b: 7", "a" gives "5", ended by the separator, and "b" gives "7", ended by the line. The space
// at the front of the key stops "code" from matching inside "subcode: ".
std::string TestController::field(const std::string &pdu_line, const std::string &name)
{
    // The printer writes "name: value" and nested values on the lines after;
    // the record joins lines with " | ".
    std::string key = " " + name + ": ";
    size_t at = pdu_line.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    size_t end = pdu_line.find(" | ", at);
    return pdu_line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string TestController::key_fingerprint_hex() const
{
    return testsupport::hex(fingerprint_);
}

// Any failure leaves ok_ false, the reason in error_ and no controller object. On success the
// controller object exists, but its process doesn't run until start() is called on it.
WanRig::WanRig()
{
    ap_ = unique("cvap");
    ctl_ = unique("cvctl");
    ap_if_ = unique("cwa");
    ctl_if_ = unique("cwc");
    if (!testsupport::netns_add(ap_, &error_) || !testsupport::netns_add(ctl_, &error_))
        return;
    // The peer is created directly in the controller's namespace. Duplicate address detection is
    // turned off before the links come up, because an IPv6 address can't normally be bound while
    // it is still tentative. "set -e" makes the first failing command fail the script.
    std::string script =
        "set -e\n"
        "ip -n " + ap_ + " link set lo up\n"
        "ip -n " + ctl_ + " link set lo up\n"
        "ip -n " + ap_ + " link add " + ap_if_ + " type veth peer name " + ctl_if_ +
        " netns " + ctl_ + "\n"
        "ip netns exec " + ap_ + " sysctl -qw net.ipv6.conf." + ap_if_ + ".accept_dad=0\n"
        "ip netns exec " + ctl_ + " sysctl -qw net.ipv6.conf." + ctl_if_ + ".accept_dad=0\n"
        "ip -n " + ap_ + " addr add 192.0.2.1/24 dev " + ap_if_ + "\n"
        "ip -n " + ap_ + " addr add 2001:db8::1/64 dev " + ap_if_ + " nodad\n"
        "ip -n " + ctl_ + " addr add 192.0.2.2/24 dev " + ctl_if_ + "\n"
        "ip -n " + ctl_ + " addr add 2001:db8::2/64 dev " + ctl_if_ + " nodad\n"
        "ip -n " + ap_ + " link set " + ap_if_ + " up\n"
        "ip -n " + ctl_ + " link set " + ctl_if_ + " up\n";
    auto r = testsupport::sh(script);
    if (r.status != 0) {
        error_ = "rig set-up failed: " + r.err;
        return;
    }
    controller_ = new TestController(ctl_, dir_.path());
    ok_ = true;
}

WanRig::~WanRig()
{
    // Deleted first, since its destructor stops the process running inside the namespace removed
    // below.
    delete controller_;
    if (!ap_.empty())
        testsupport::netns_del(ap_);
    if (!ctl_.empty())
        testsupport::netns_del(ctl_);
}

testsupport::RunResult WanRig::ap_sh(const std::string &cmd) const
{
    return testsupport::run({"ip", "netns", "exec", ap_, "/bin/sh", "-c", cmd});
}

testsupport::RunResult WanRig::ctl_sh(const std::string &cmd) const
{
    return testsupport::run({"ip", "netns", "exec", ctl_, "/bin/sh", "-c", cmd});
}

bool WanRig::start_covrad(Rig &rig, Options options, bool wan_option)
{
    // Put at the front, so the caller's own arguments follow it.
    if (wan_option)
        options.args.insert(options.args.begin(), {"-i", ap_if_});
    return testsupport::in_netns(ap_, [&] { return rig.start(options); });
}

Reply WanRig::request(const Rig &rig, const Bytes &message, As who) const
{
    return testsupport::in_netns(ap_, [&] { return rig.request(message, who); });
}

std::unique_ptr<Subscriber> WanRig::subscribe(const Rig &rig,
                                              const std::vector<uint32_t> &types) const
{
    return testsupport::in_netns(
        ap_, [&] { return std::make_unique<Subscriber>(rig.socket_path(), types); });
}

// Gives both kinds of lookups the same resolver file: "ip netns exec" binds files from
// /etc/netns/<name> over /etc for the commands it runs, and the bind mount here does so for the
// calling thread.
NetnsResolvConf::NetnsResolvConf(const std::string &netns, const std::string &text)
    : dir_("/etc/netns/" + netns)
{
    mkdir("/etc/netns", 0755);
    if (mkdir(dir_.c_str(), 0755) != 0)
        return;
    std::ofstream out(dir_ + "/resolv.conf");
    out << text;
    // Closed before the check so that an error while flushing is noticed too.
    out.close();
    if (!out)
        return;
    // The mount namespace is unshared and made private first; without both steps the bind mount
    // could spread to the host's /etc/resolv.conf.
    if (unshare(CLONE_NEWNS) != 0 || mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    mounted_ = mount((dir_ + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                     nullptr) == 0;
    ok_ = mounted_;
}

NetnsResolvConf::~NetnsResolvConf()
{
    if (mounted_)
        umount("/etc/resolv.conf");
    // The directory can only be removed once it is empty.
    unlink((dir_ + "/resolv.conf").c_str());
    rmdir(dir_.c_str());
}

NetnsProcess::NetnsProcess(const std::string &netns, const std::vector<std::string> &argv,
                           const std::string &log)
    : log_(log)
{
    std::vector<std::string> full = {"ip", "netns", "exec", netns};
    full.insert(full.end(), argv.begin(), argv.end());
    // Truncated, so output() and wait_output() see only what this process writes.
    int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = testsupport::spawn(full, in, out, out);
    close(out);
    close(in);
}

NetnsProcess::~NetnsProcess()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    if (!testsupport::wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string NetnsProcess::output() const
{
    return testsupport::read_file(log_);
}

bool NetnsProcess::wait_output(const std::string &what, int timeout_ms) const
{
    return testsupport::wait_for([&] { return output().find(what) != std::string::npos; },
                                 timeout_ms);
}

// Builds a zero-filled record. The name is cut to fit its field and stays terminated. An empty key
// leaves the length at 0 whatever bits says.
struct covraControl control_record(const std::string &name, const std::vector<uint8_t> &key,
                                   unsigned bits)
{
    struct covraControl c;
    memset(&c, 0, sizeof(c));
    snprintf(c.covraControlName, sizeof(c.covraControlName), "%s", name.c_str());
    if (!key.empty()) {
        memcpy(c.covraControlKey, key.data(), std::min(key.size(), sizeof(c.covraControlKey)));
        // The length is in bits: a 16-byte key with bits 0 gives 128, while a non-zero bits value
        // is used as it stands.
        c.covraControlKeyLength = uint16_t(bits ? bits : key.size() * 8);
    }
    return c;
}

} // namespace covradrig
