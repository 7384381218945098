/* Two iterators that read what the /proc walk reads: which process holds
 * each socket, and the TCP sockets in a reported state. Each writes fixed
 * records (socket_iterator_records.h) that the agent reads back with read(). */
#include "kernel_types.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

#include "socket_iterator_records.h"

/* The kernel refuses bpf_seq_write to programs without a GPL-compatible
 * licence. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";

#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define TCP_ESTABLISHED 1
#define TCP_LISTEN 10
#define AF_INET 2
#define AF_INET6 10

/* A task's pid as the reader's pid namespace numbers it, which is how the
 * reader's /proc names it: task->tgid is the initial namespace's number. */
static __always_inline int pidSeenByReader(struct task_struct *task) {
  struct task_struct *reader = bpf_get_current_task_btf();
  unsigned int level = reader->thread_pid->level;
  if (level == 0) return task->tgid;
  struct pid *pid = task->thread_pid;
  if (!pid || pid->level < level) return 0;
  int nr = 0;
  if (bpf_core_read(&nr, sizeof nr, &pid->numbers[level].nr)) return 0;
  return nr;
}

SEC("iter/task_file")
int socket_owners(struct bpf_iter__task_file *ctx) {
  struct task_struct *task = ctx->task;
  struct file *file = ctx->file;
  /* Threads share their leader's table: one visit per process. */
  if (!task || !file || task->tgid != task->pid) return 0;
  struct inode *inode = file->f_inode;
  if (!inode || (inode->i_mode & S_IFMT) != S_IFSOCK) return 0;
  struct vesk_owner_record rec = {};
  rec.pid = pidSeenByReader(task);
  if (rec.pid <= 0) return 0;
  rec.fd = ctx->fd;
  rec.inode = inode->i_ino;
  bpf_seq_write(ctx->meta->seq, &rec, sizeof rec);
  return 0;
}

SEC("iter/tcp")
int tcp_sockets(struct bpf_iter__tcp *ctx) {
  struct sock_common *skc = ctx->sk_common;
  if (!skc) return 0;
  unsigned char state = skc->skc_state;
  if (state != TCP_ESTABLISHED && state != TCP_LISTEN) return 0;
  unsigned short family = skc->skc_family;
  if (family != AF_INET && family != AF_INET6) return 0;
  /* Only full sockets are in these two states; the cast gives the verifier
   * their type. */
  struct tcp_sock *tp = bpf_skc_to_tcp_sock(skc);
  if (!tp) return 0;
  struct sock *sk = (struct sock *)tp;
  struct vesk_tcp_record rec = {};
  rec.family = family == AF_INET ? VESK_RECORD_IPV4 : VESK_RECORD_IPV6;
  rec.state = state;
  rec.local_port = skc->skc_num;
  rec.remote_port = __builtin_bswap16(skc->skc_dport);
  struct socket *sock = sk->sk_socket;
  if (sock && sock->file && sock->file->f_inode) rec.inode = sock->file->f_inode->i_ino;
  if (family == AF_INET) {
    __builtin_memcpy(rec.local, &skc->skc_rcv_saddr, 4);
    __builtin_memcpy(rec.remote, &skc->skc_daddr, 4);
  } else {
    bpf_core_read(rec.local, 16, &skc->skc_v6_rcv_saddr);
    bpf_core_read(rec.remote, 16, &skc->skc_v6_daddr);
  }
  bpf_seq_write(ctx->meta->seq, &rec, sizeof rec);
  return 0;
}
