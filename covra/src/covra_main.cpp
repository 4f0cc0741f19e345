// covra's entry: options, the daemon instance, and one of usage, listing,
// dump, batch or single command; the batch runner; the exit status.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "covra/covra.h"
#include "covrac/covrac.h"
#include "libcommon/log.h"
#include "libcommon/strings.h"
#include "libcommon/system.h"
#include "libusock/uclient.h"
#include "libusock/usock.h"

namespace
{

// Prefix of a daemon's socket file. The full path is the run directory, this name, a dot and the
// pid, such as covradsock.412 for pid 412; the scans by instance number and the path built in run
// must use the same name.
constexpr const char SOCKET_NAME[] = "covradsock";
// Counted after the newline is cut off, so 255 characters pass and 256 are refused.
constexpr size_t LINE_MAX_CHARS = 255; // characters of a batch line
// Excludes word 0: the array in batch_parse has one slot more than this.
constexpr int WORDS_MAX = 31;          // words of a batch line

// Tells a system error from a command that was refused without one by errno alone. This works only
// because run sets errno to 0 before the calls whose failure ends here.
void print_error()
{
    int err = errno;
    fprintf(stderr, "%s\n", err ? strerror(err) : "Invalid command");
}

// A decimal option value, whole: false for text that is no number.
bool option_int(const char *text, int *value)
{
    char *end;
    // strtol reports overflow only through errno and leaves it alone on success, so an old value
    // would look like a failure.
    errno = 0;
    long v = strtol(text, &end, 10);
    // Refuses empty text (end stays at text), trailing characters such as "12x", and a value that
    // fits long but not int. *value is left as it was on failure. A negative number is accepted,
    // so callers deal with the sign.
    if (end == text || *end != '\0' || errno || v > INT_MAX || v < INT_MIN)
        return false;
    *value = int(v);
    return true;
}

// Numbers the daemons from 0 in scan order. instance_cb counts down over the same scan, so the
// number printed here is the one that -i takes.
int list_cb(unsigned pid, void *user)
{
    int *number = static_cast<int *>(user);
    printf("%d  pid=%u\n", (*number)++, pid);
    return 0;
}

// Counts down to the wanted instance and hands back its pid, otherwise 0. With -i 2 and pids 300,
// 410 and 520 the counter is 2, 1, then 0, and 520 is returned.
int instance_cb(unsigned pid, void *user)
{
    int *counter = static_cast<int *>(user);
    return (*counter)-- == 0 ? int(pid) : 0;
}

// One line of a batch, parsed.
struct batch_line {
    // Counted from 1 over blank and comment lines too, so that it matches what an editor shows.
    size_t number;
    // Printable form of the line with key material masked; print this and not the words.
    std::string echo;
    struct covra_cmd cmd;
};

// The echo of a line: a pre-shared key or passphrase is not shown.
std::string echo_text(const char *trimmed, char *const *words, int count)
{
    // Word 0 is a placeholder, so the search begins at 1, and the bound keeps words[i + 1] inside
    // the array. For "set service wlan0 psk passphrase secret" the count is 7, i stops at 4, and
    // the echo is "set service wlan0 psk passphrase ********".
    for (int i = 1; i + 1 < count; i++) {
        if (strcmp(words[i], "psk") == 0 &&
            (strcmp(words[i + 1], "passphrase") == 0 || strcmp(words[i + 1], "key") == 0)) {
            std::string s;
            // Rebuilt from the words up to the key's kind, so whatever follows is dropped. The
            // mask has a fixed length and does not give away how long the key is.
            for (int k = 1; k <= i + 1; k++)
                s += std::string(k > 1 ? " " : "") + words[k];
            return s + " ********";
        }
    }
    return trimmed;
}

// Reads and parses the whole batch: nothing reaches the daemon before every
// line is known good, so that a bad line sends nothing and a terminal on
// standard input does not hold the daemon in configure mode.
int batch_parse(FILE *f, const char *name, bool dry_run, int echo,
                std::vector<batch_line> *lines)
{
    // getline allocates and grows this one buffer over all lines. The ways out of the loop are
    // breaks, so that the single free below is reached.
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    size_t number = 0;
    int rc = 0;
    while ((len = getline(&buf, &cap, f)) >= 0) {
        number++;
        if (len > 0 && buf[len - 1] == '\n')
            buf[--len] = '\0';
        // A NUL byte inside the line makes strlen shorter than len. It is refused by the same
        // test, because string functions would see only the part in front of it.
        if ((size_t)len > LINE_MAX_CHARS || strlen(buf) != (size_t)len) {
            fprintf(stderr, "%s: %zu: Line too long\n", name, number);
            rc = -1;
            break;
        }
        char *text = strtrim(buf);
        if (*text == '#')
            continue;
        // Copied before the text is split into words, since the echo of an ordinary line shows it
        // with its own spacing.
        std::string trimmed = text;
        // Slot 0 stays null and takes the place of a program name: covra_parse gets count + 1
        // words and the command starts at words[1].
        char *words[WORDS_MAX + 1] = {};
        int count = strsplit(text, words + 1, WORDS_MAX);
        if (count == 0)
            continue;
        batch_line line{number, {}, {}};
        // Also catches a negative count and a line with more than WORDS_MAX words, before the
        // words are used.
        bool valid = count > 0 && count <= WORDS_MAX;
        if (valid) {
            line.echo = echo_text(trimmed.c_str(), words, count + 1);
            // A line that runs is echoed as it runs.
            if (echo && dry_run)
                printf("check: %s\n", line.echo.c_str());
            // A listen command parses but is refused here: it opens its own client and loops until
            // stopped, while a batch runs over one client between configure and commit.
            valid = covra_parse(count + 1, words, &line.cmd) == 0 &&
                    line.cmd.kind != COVRA_CMD_LISTEN;
        }
        if (!valid) {
            fprintf(stderr, "%s: %zu: Invalid command\n", name, number);
            rc = -1;
            break;
        }
        // On a dry run the vector stays empty; parsing was the whole job.
        if (!dry_run)
            lines->push_back(line);
    }
    // getline returns -1 both at the end and on a read error. Without this test a file that was
    // cut short by an error would run as if complete.
    if (rc == 0 && ferror(f)) {
        fprintf(stderr, "%s: %s\n", name, strerror(errno ? errno : EIO));
        rc = -1;
    }
    free(buf);
    return rc;
}

} // namespace

void covra_usage(void)
{
    // The two %s at the end show the directories in use, so sys_dirs_init must have run before; a
    // null one prints as empty. Keep the option list in step with long_options and the short
    // option string in run.
    printf("covra - Covra daemon management utility\n"
           "Usage: covra [options] <command>\n"
           "Options:\n"
           "\t-i, --instance=NUM  Connect to daemon instance number [0]\n"
           "\t-p, --pid=PID       Connect to daemon instance by pid\n"
           "\t-s, --abbrev        Use abbreviated text format for output\n"
           "\t-j, --json          Use JSON format for output\n"
           "\t-c, --file=FILE     Run commands from file in batch mode\n"
           "\t-w, --watch=SEC     Enable event listener watchdog\n"
           "\t-r, --dump          Dump the current state as covra commands\n"
           "\t-n, --dry-run       Check command syntax but do not execute\n"
           "\t-f, --force         Force add and remove operations\n"
           "\t-q, --quiet         Do not print error messages to stderr\n"
           "\t-d, --debug         Increase debug verbosity (-dd for more)\n"
           "\t-l, --list          List daemon instances and exit\n"
           "\t-h, --help          Display this help and exit\n"
           "Display:\n"
           "\tcovra show port\n"
           "\tcovra show device\n"
           "\tcovra list controls\n"
           "\tcovra show control [<host>]\n"
           "\tcovra list radios\n"
           "\tcovra show radio <monitor>\n"
           "\tcovra list radio <monitor> bindings\n"
           "\tcovra list radio <monitor> vifs\n"
           "\tcovra show radio <monitor> vif <ifname>\n"
           "\tcovra list services\n"
           "\tcovra show service <ifname>\n"
           "\tcovra list service <ifname> vaps\n"
           "\tcovra show service <ifname> vap <bssid>\n"
           "\tcovra list flows\n"
           "\tcovra list radio|service <ifname> flows\n"
           "\tcovra list bssid|client <mac> flows\n"
           "\tcovra show bssid <bssid> client <mac> flow\n"
           "\tcovra list surveys\n"
           "\tcovra show client <mac> survey\n"
           "\tcovra list memory\n"
           "\tcovra show memory <name>\n"
           "\tcovra list memory <name> allocations\n"
           "Configuration:\n"
           "\tcovra configure\n"
           "\tcovra commit\n"
           "\tcovra check\n"
           "\tcovra add|remove control <host>\n"
           "\tcovra [un]set control <host> key <fingerprint>\n"
           "\tcovra add|remove radio <monitor>\n"
           "\tcovra [un]set radio <monitor> vif <ifname>\n"
           "\tcovra [un]set radio <monitor> band auto|2ghz|5ghz\n"
           "\tcovra [un]set radio <monitor> channel <num>\n"
           "\tcovra [un]set radio <monitor> width auto|20mhz|40mhz|80mhz|160mhz\n"
           "\tcovra [un]set radio <monitor> tuning auto|adaptive\n"
           "\tcovra [un]set radio <monitor> power control auto|adaptive\n"
           "\tcovra [un]set radio <monitor> power limit <mbm>\n"
           "\tcovra [un]set radio <monitor> phy mode dsss|hr|ofdm|ht|vht\n"
           "\tcovra [un]set radio <monitor> phy basic dsss|hr|ofdm|ht|vht\n"
           "\tcovra add|remove service <ifname>\n"
           "\tcovra [un]set service <ifname> vap <ifname>\n"
           "\tcovra [un]set service <ifname> visibility broadcast|unicast|hidden\n"
           "\tcovra [un]set service <ifname> ssid <ssid>\n"
           "\tcovra [un]set service <ifname> timeout <sec>\n"
           "\tcovra [un]set service <ifname> wpa|rsn|ft auth psk|psk256\n"
           "\tcovra [un]set service <ifname> wpa|rsn|ft cipher tkip|ccmp\n"
           "\tcovra [un]set service <ifname> ft mobility-domain <id>\n"
           "\tcovra [un]set service <ifname> ft over-ds\n"
           "\tcovra [un]set service <ifname> ft timeout <sec>\n"
           "\tcovra [un]set service <ifname> group cipher tkip|ccmp\n"
           "\tcovra [un]set service <ifname> group rekey time <sec>\n"
           "\tcovra [un]set service <ifname> group rekey packets <count>\n"
           "\tcovra [un]set service <ifname> group rekey strict\n"
           "\tcovra [un]set service <ifname> psk passphrase <text>\n"
           "\tcovra [un]set service <ifname> psk key <hex>\n"
           "Management:\n"
           "\tcovra [un]set bssid <bssid> client <mac> offload\n"
           "Logging:\n"
           "\tcovra list modules\n"
           "\tcovra show log\n"
           "\tcovra [un]set log level {0-4}\n"
           "\tcovra [un]set log option pid|date|time|file|line|keys\n"
           "\tcovra [un]set log module <name> [<name>...]\n"
           "\tcovra [un]set log trace <mac>\n"
           "Modifications:\n"
           "\tset, unset        Set or unset a value\n"
           "\tenable, disable   Aliases for set and unset\n"
           "Listening:\n"
           "\tcovra listen ports|devices|radios|vifs|services|vaps|flows\n"
           "Environment:\n"
           "\tVARDIR     /var           %s\n"
           "\tRUNDIR     $VARDIR/run    %s\n",
           sys_vardir ? sys_vardir : "", sys_rundir ? sys_rundir : "");
}

int covra_run_file(const char *file, const char *path, int output, bool dry_run, bool force,
                   int echo)
{
    // Commands made by hand instead of parsed; the batch wraps its lines in them, so the file
    // needs no configure or commit of its own.
    struct covra_cmd configure = {}, commit = {};
    configure.kind = COVRA_CMD_CONFIGURE;
    commit.kind = COVRA_CMD_COMMIT;
    bool from_stdin = strcmp(file, "-") == 0;
    const char *name = from_stdin ? "stdin" : file;
    FILE *f = from_stdin ? stdin : fopen(file, "re");
    if (!f) {
        fprintf(stderr, "Could not open %s: %s\n", file, strerror(errno));
        return -1;
    }
    std::vector<batch_line> lines;
    int rc = batch_parse(f, name, dry_run, echo, &lines);
    if (!from_stdin)
        fclose(f);
    // Leaves before any connection is made, both for a bad line and for a dry run.
    if (rc < 0 || dry_run)
        return rc;

    // One client from configure to commit: the daemon drops the configure
    // mode of a client that is gone.
    struct covrac *client = covrac_open(path, nullptr, nullptr, force ? COVRAC_FORCE : 0);
    if (!client || covra_exec_with(client, &configure, output) < 0) {
        covrac_close(client);
        return -1;
    }
    for (const auto &line : lines) {
        if (echo)
            printf("%s\n", line.echo.c_str());
        if (covra_exec_with(client, &line.cmd, output) < 0) {
            // Saved before the flush and the print, either of which may change it. Flushing first
            // keeps the earlier output ahead of the error when both streams go to one place.
            int err = errno;
            fflush(stdout);
            fprintf(stderr, "%s: %zu: %s\n", name, line.number,
                    err ? strerror(err) : "Invalid command");
            covra_exec_with(client, &commit, output);
            covrac_close(client);
            return -1;
        }
    }
    // What the commands did is applied only by the commit: its failure is
    // the batch's.
    rc = covra_exec_with(client, &commit, output);
    // Taken before the client is closed, which could overwrite the reason for a failed commit.
    int err = errno;
    covrac_close(client);
    if (rc < 0) {
        fflush(stdout);
        fprintf(stderr, "%s: commit: %s\n", name, err ? strerror(err) : "Invalid command");
        return -1;
    }
    return 0;
}

namespace
{

// Returns the exit status instead of calling exit, so that covra_main can still flush, close the
// log and free the directories.
int run(int argc, char **argv)
{
    // The last column is the letter that getopt_long returns, so a long option lands in the same
    // case as its short form.
    static const struct option long_options[] = {
        {"instance", required_argument, nullptr, 'i'},
        {"pid", required_argument, nullptr, 'p'},
        {"abbrev", no_argument, nullptr, 's'},
        {"json", no_argument, nullptr, 'j'},
        {"file", required_argument, nullptr, 'c'},
        {"watch", required_argument, nullptr, 'w'},
        {"dump", no_argument, nullptr, 'r'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"force", no_argument, nullptr, 'f'},
        {"quiet", no_argument, nullptr, 'q'},
        {"debug", no_argument, nullptr, 'd'},
        {"list", no_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int instance = 0, pid = 0, output = COVRA_OUTPUT_TEXT, watchdog = 0, debug = 0;
    const char *file = nullptr;
    bool dump = false, dry_run = false, force = false, quiet = false;
    // Zero makes glibc's getopt start afresh, so a second call in one process does not continue
    // where the first one stopped.
    optind = 0;
    int c;
    while ((c = getopt_long(argc, argv, "i:p:sjc:w:rnfqdlh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'i':
        case 'p':
        case 'w': {
            int *value = c == 'i' ? &instance : c == 'p' ? &pid : &watchdog;
            // Text that is no number would silently mean 0: another daemon.
            if (!option_int(optarg, value)) {
                fprintf(stderr, "Invalid number: %s\n", optarg);
                return 1;
            }
            break;
        }
        case 's':
            output = COVRA_OUTPUT_ABBREV;
            break;
        case 'j':
            output = COVRA_OUTPUT_JSON;
            break;
        case 'c':
            file = optarg;
            break;
        case 'r':
            dump = true;
            break;
        case 'n':
            dry_run = true;
            break;
        case 'f':
            force = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 'd':
            debug++;
            break;
        // Acts at once: options after -l are not looked at, and the status is 0 even when no
        // daemon is found.
        case 'l': {
            int number = 0;
            unix_socket_scan(sys_rundir, SOCKET_NAME, list_cb, &number);
            return 0;
        }
        case 'h':
            covra_usage();
            return 0;
        default:
            return 1;
        }
    }
    if (quiet) {
        // Standard error stays open on /dev/null: a closed descriptor 2
        // would be reused by the next socket, and error lines would go to
        // the daemon.
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // If descriptor 2 was closed at the start, open may return 2 itself; closing it then would
        // undo the redirection.
        if (null >= 0 && null != STDERR_FILENO) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
        debug = 0;
    }
    if (optind >= argc && !file && !dump) {
        covra_usage();
        return 1;
    }

    // 0 means that no pid was given, so the instance number is looked up. A pid from -p is used
    // without a scan.
    if (pid == 0) {
        // A copy, because instance_cb counts it down and the message below still needs the number
        // asked for.
        int counter = instance;
        int found = instance >= 0 ? unix_socket_scan(sys_rundir, SOCKET_NAME, instance_cb,
                                                     &counter)
                                  : 0;
        pid = found > 0 ? found : -1;
    }
    // A dry run may go on without a daemon, so syntax can be checked on a machine where none runs.
    if (pid < 0 && !dry_run) {
        fprintf(stderr, "Daemon instance #%d not found\n", instance);
        return 1;
    }
    char path[USOCK_PATH_MAX + 1];
    // snprintf returns the length the whole path would need, so a result of sizeof(path) or more
    // means that it was cut.
    int n = snprintf(path, sizeof(path), "%s/%s.%u", sys_rundir ? sys_rundir : "", SOCKET_NAME,
                     (unsigned)pid);
    // A cut path would name another socket.
    if ((n < 0 || (size_t)n >= sizeof(path)) && (!dry_run || dump)) {
        fprintf(stderr, "%s\n", strerror(ENAMETOOLONG));
        return 1;
    }
    log_open("", debug, 0x3ffff, 0, log_stderr);

    // Cleared so that a later failure with errno still 0 is known to be no system error.
    errno = 0;
    int rc;
    if (dump) {
        rc = covra_dump(path);
    } else if (file) {
        if (covra_run_file(file, path, output, dry_run, force, debug) < 0)
            return 1;
        return 0;
    } else {
        // For "covra -j show port" argc is 4 and optind is 2, so the parser gets 3 words starting
        // at "-j". optind is at least 1 here, and the usage check above made sure that a command
        // word follows.
        struct covra_cmd cmd;
        // The word in front of the first command word stands in for word 0.
        if (covra_parse(argc - optind + 1, argv + optind - 1, &cmd) < 0) {
            int err = errno;
            fprintf(stderr, "Invalid command\n");
            if (err)
                fprintf(stderr, "%s\n", strerror(err));
            return 1;
        }
        if (dry_run)
            return 0;
        // Cleared again, since a successful parse may leave errno set and print_error would report
        // it.
        errno = 0;
        if (cmd.kind == COVRA_CMD_LISTEN)
            rc = covra_listen(path, &cmd, output, pid, watchdog);
        else
            rc = covra_exec(path, &cmd, output, force);
    }
    if (rc < 0) {
        fflush(stdout);
        print_error();
        return 1;
    }
    return 0;
}

} // namespace

int covra_main(int argc, char **argv)
{
    // Must come before run, which reads sys_rundir for the scans, the socket path and the usage
    // text; the strings are freed only after the last use.
    sys_dirs_init();
    int rc = run(argc, argv);
    // Output that could not be written is a failure too (a full disk, a
    // closed pipe): the last of it leaves only with the flush.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        // A run that already failed has its status, so the write error is reported only when it is
        // the sole failure.
        if (rc == 0)
            fprintf(stderr, "%s\n", strerror(EIO));
        rc = 1;
    }
    log_close();
    sys_dirs_free();
    return rc;
}
