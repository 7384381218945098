#include "host/bpf/socket_iterators_load.h"

#include <errno.h>

#include "socket_iterators.lskel.h"

int vesk_load_socket_iterators(struct vesk_iterator_links *links, const char **step) {
  struct socket_iterators *skel = socket_iterators__open();
  if (!skel) {
    *step = "out of memory";
    return -ENOMEM;
  }
  int err = socket_iterators__load(skel);
  if (err) {
    /* The loader sets errno; its own text says which of its steps failed. */
    err = errno ? -errno : -EINVAL;
    *step = "load";
    socket_iterators__destroy(skel);
    return err;
  }
  err = socket_iterators__attach(skel);
  if (err) {
    err = errno ? -errno : -EINVAL;
    *step = "attach";
    socket_iterators__destroy(skel);
    return err;
  }
  links->owners = skel->links.socket_owners_fd;
  links->tcp = skel->links.tcp_sockets_fd;
  /* The links hold the programs; everything else is closed. */
  skel->links.socket_owners_fd = 0;
  skel->links.tcp_sockets_fd = 0;
  socket_iterators__destroy(skel);
  return 0;
}
