// A daemon object built in the test's own process, so that a test can put
// radios, services, VAPs, VIFs and flows into its lists and tables itself:
// optionally with its local control server (served by the test while a
// client in a child process, as owner or as nobody, talks to it) and with a
// real vantreld to attach to.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <string>
#include <vector>

#include "covrad/covrad_ctl.h"
#include "covrad/covrad_flow.h"
#include "covrad/covrad_server.h"
#include "covrad/covrad_table.h"
#include "covrad_rig.h"
#include "libcommon/mempool.h"
#include "libcommon/packet.h"
#include "libcommon/schedule.h"
#include "libusock/uclient.h"
#include "libusock/userver.h"
#include "testsupport/daemon.h"
#include "testsupport/testsupport.h"
#include "vtrc/vantrelc.h"

namespace covradtest
{

using covradrig::As;
using covradrig::Bytes;
using covradrig::Reply;

class Harness
{
  public:
    struct covrad_ctl *ctl = nullptr;
    testsupport::TempDir dir;
    testsupport::DaemonProcess vantreld;
    std::string error;

    // The object without sockets; `server` adds its control server,
    // `data_plane` a vantreld it attaches to (in the calling thread's
    // network namespace), started with `vantreld_args` besides its own.
    explicit Harness(bool server = false, bool data_plane = false,
                     const std::vector<std::string> &vantreld_args = {})
    {
        chmod(dir.path().c_str(), 0755);
        ctl = static_cast<struct covrad_ctl *>(calloc(1, sizeof(struct covrad_ctl)));
        covrad_ctl_prepare(ctl);
        const uint8_t device[6] = {0x02, 0xde, 0, 0, 0, 1};
        memcpy(ctl->mib.covraDeviceId, device, 6);
        struct packet_config config = packet_config_default;
        config.buffer_size = 4096;
        config.headroom = 96;
        config.tailroom = 16;
        ctl->packet_pool = packet_pool_create(&config);
        ctl->flow_pool = COVRAD_POOL(struct covrad_flow);
        ctl->vap_pool = COVRAD_POOL(struct covrad_vap);
        ctl->sched = schedule_create();
        ctl->table = covrad_table_create();
        covra_endpoint_init(&ctl->endpoint, &covrad_ctl_covra_ops, ctl->packet_pool);
        covra_session_init(&ctl->endpoint, &ctl->session, nullptr);
        if (!ctl->packet_pool || !ctl->flow_pool || !ctl->vap_pool || !ctl->sched || !ctl->table) {
            error = "cannot build the object";
            return;
        }
        if (server) {
            ctl->userver = userver_create(dir.file("covradsock").c_str(), (unsigned)getpid(), 0,
                                          &covrad_ctl_userver_ops, ctl);
            if (!ctl->userver) {
                error = "cannot create the control server";
                return;
            }
            userver_set_schedule(ctl->userver, ctl->sched);
            schedule_add_reader(ctl->sched, userver_fd(ctl->userver), userver_read, ctl->userver);
        }
        if (data_plane) {
            testsupport::DaemonProcess::Options o;
            o.argv = {VANTRELD_EXE,  "-S", dir.file("vantrelsock"), "-F", dir.file("vantreld.log"),
                      "--xdp-flows", "0"};
            o.argv.insert(o.argv.end(), vantreld_args.begin(), vantreld_args.end());
            if (!vantreld.start(o)) {
                error = "cannot start vantreld";
                return;
            }
            std::string path = dir.file("vantrelsock") + "." + std::to_string(vantreld.pid());
            if (!testsupport::wait_for([&] { return access(path.c_str(), F_OK) == 0; }, 20000) ||
                covrad_attach(ctl, (uint32_t)vantreld.pid(), path.c_str()) < 0) {
                error = "cannot attach to vantreld: " +
                        testsupport::read_file(dir.file("vantreld.log"));
                return;
            }
        }
    }

    ~Harness()
    {
        // What a failed test left in the data plane would trip the daemon's
        // own check that it leaves nothing behind.
        if (ctl && ctl->vantrel) {
            const struct vtrd_flow_mib *flows;
            for (int n = vtrc_dump_flows(ctl->vantrel, &flows); n > 0;
                 n = vtrc_dump_flows(ctl->vantrel, &flows))
                if (vtrc_remove_flow(ctl->vantrel, &flows[0].vtrFlowId, nullptr) < 0)
                    break;
            const struct vtrd_node_mib *nodes;
            for (int n = vtrc_dump_nodes(ctl->vantrel, &nodes); n > 0;
                 n = vtrc_dump_nodes(ctl->vantrel, &nodes))
                if (vtrc_remove_node(ctl->vantrel, nodes[0].vtrNodeId, nullptr) < 0)
                    break;
            const struct vtrd_dev_mib *devs;
            for (int n = vtrc_dump_devices(ctl->vantrel, &devs); n > 0;
                 n = vtrc_dump_devices(ctl->vantrel, &devs))
                if (vtrc_remove_device(ctl->vantrel, devs[0].vtrDevId, nullptr) < 0)
                    break;
        }
        if (ctl)
            covrad_delete(ctl);
        vantreld.stop();
    }

    bool ok() const { return error.empty(); }

    std::string socket_path() const
    {
        return dir.file("covradsock") + "." + std::to_string(getpid());
    }

    // Runs `client` in a child process (as nobody when asked) while this
    // process serves the control socket; returns the bytes it wrote to its
    // pipe (the child's result).
    Bytes serve(const std::function<Bytes()> &client, As who = covradrig::OWNER)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0)
            return {};
        uid_t uid;
        gid_t gid;
        bool nobody = who == covradrig::NOBODY && testsupport::user_ids("nobody", &uid, &gid);
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            if (nobody && (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 ||
                           setresuid(uid, uid, uid) < 0))
                _exit(2);
            Bytes out = client();
            const uint8_t *p = out.data();
            size_t left = out.size();
            while (left) {
                ssize_t n = write(fds[1], p, left);
                if (n <= 0)
                    _exit(1);
                p += n;
                left -= (size_t)n;
            }
            _exit(0);
        }
        close(fds[1]);
        Bytes got;
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        bool open = true;
        for (int round = 0; open && round < 3000; round++) {
            schedule_run(ctl->sched, 10);
            uint8_t buf[65536];
            for (;;) {
                ssize_t n = read(fds[0], buf, sizeof(buf));
                if (n > 0) {
                    got.insert(got.end(), buf, buf + n);
                    continue;
                }
                if (n == 0)
                    open = false;
                break;
            }
        }
        close(fds[0]);
        if (open)
            kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return got;
    }

    // One request from a client process; the reply as the rig gives it.
    Reply request(const Bytes &msg, As who = covradrig::OWNER)
    {
        std::string path = socket_path();
        Bytes out = serve(
            [&] {
                Reply r = covradrig::request_on(path, msg);
                // Sized once: GCC 12 at -O3 warns falsely on an insert
                // behind a small vector (-Warray-bounds).
                Bytes b(8 + r.bytes.size());
                int32_t head[2] = {r.status, r.transport_error};
                memcpy(b.data(), head, 8);
                if (!r.bytes.empty())
                    memcpy(b.data() + 8, r.bytes.data(), r.bytes.size());
                return b;
            },
            who);
        Reply r;
        if (out.size() < 8) {
            r.status = ECHILD;
            r.transport_error = true;
            return r;
        }
        int32_t head[2];
        memcpy(head, out.data(), 8);
        r.status = head[0];
        r.transport_error = head[1] != 0;
        r.bytes.assign(out.begin() + 8, out.end());
        return r;
    }

    // The notifications of `types` that `trigger` causes: a client process
    // subscribes, then `trigger` runs here, and the client collects what
    // arrives (`count` notifications, or what came within 5 s).
    std::vector<Bytes> notifications(const std::vector<uint32_t> &types,
                                     const std::function<void()> &trigger, size_t count)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) < 0)
            return {};
        std::string path = socket_path();
        bool triggered = false;
        std::function<Bytes()> client = [&] {
            covradrig::Subscriber sub(path, types);
            uint8_t ok = sub.ok();
            (void)!write(ready[1], &ok, 1);
            Bytes all;
            for (size_t i = 0; i < count; i++) {
                Bytes n = sub.receive(5000);
                if (n.empty())
                    break;
                uint32_t len = (uint32_t)n.size();
                all.insert(all.end(), (uint8_t *)&len, (uint8_t *)&len + 4);
                all.insert(all.end(), n.begin(), n.end());
            }
            return all;
        };
        // The trigger runs once the client has subscribed: from the serving
        // loop, through a reader of the ready pipe.
        struct ctx {
            const std::function<void()> *trigger;
            bool *done;
        } c = {&trigger, &triggered};
        schedule_add_reader(
            ctl->sched, ready[0],
            [](void *arg, int fd) {
                auto c = static_cast<struct ctx *>(arg);
                uint8_t ok;
                (void)!read(fd, &ok, 1);
                if (!*c->done)
                    (*c->trigger)();
                *c->done = true;
            },
            &c);
        Bytes raw = serve(client);
        schedule_remove_reader(ctl->sched, ready[0]);
        close(ready[0]);
        close(ready[1]);
        std::vector<Bytes> out;
        for (size_t at = 0; at + 4 <= raw.size();) {
            uint32_t len;
            memcpy(&len, raw.data() + at, 4);
            at += 4;
            out.emplace_back(raw.begin() + at, raw.begin() + at + len);
            at += len;
        }
        EXPECT_TRUE(triggered);
        return out;
    }

    // A request handled directly: the handler's reply in `buf` of
    // `capacity` bytes, through the dispatcher.
    int dispatch(Bytes &buf, size_t length, bool privileged = true)
    {
        return covrad_ctl_handle_command(ctl, buf.data(), length, buf.size(), privileged);
    }
};

} // namespace covradtest
