// The WAN port and the network events behind it.  Opening a port (the data
// plane's devices and sockets on the WAN interface) arrives with the
// controller transport; until then the events are read and dropped, so that
// the monitor never stays readable.
#include <cerrno>

#include "covrad/covrad_ctl.h"
#include "libcommon/netdev.h"

void covrad_ctl_netlink_cb(void *, int fd)
{
    struct array events;
    array_init(&events, sizeof(struct netdev_event));
    do
        events.count = 0;
    while (netdev_monitor_read(fd, &events) > 0);
    if (events._buffer)
        array_purge(&events);
}

int covrad_ctl_open_port(struct covrad_ctl *, uint32_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

void covrad_ctl_close_port(struct covrad_ctl *ctl)
{
    if (!ctl->port.covraPortIfIndex)
        return;
    ctl->port = {};
}
