/* The listen checks: cgroup programs on post_bind4 and post_bind6, which see
 * the port a TCP bind really got (also one the kernel picked for port 0), and
 * on sock_ops, which sees a listen whose port the kernel picked without any
 * bind. A bind the client's rules refuse for this process fails with EPERM;
 * a listen no bind check saw, that the rules refuse, cannot be failed: it is
 * made unreachable before listen() returns (bound to no interface, and what
 * comes to it dropped by the ingress check), marked on its socket and
 * reported refused. vornshield then runs the TCP iterator below, which closes
 * every marked listener wherever it lives (held by any process, or by none
 * while in flight in a message). What
 * the rules cannot decide passes and is reported as undecided; the client's
 * answer is kept and decides the next bind or listen of the same process,
 * port and address. */
#include "listen_check.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
#include <linux/bpf.h>
#include <linux/in.h>

#ifndef SOCK_STREAM
#define SOCK_STREAM 1
#endif

/* The kernel lets a program read the task's fields only under a licence it
 * knows to be GPL-compatible. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";

/* What the program reads of the binding task, by the kernel's own type
 * information (CO-RE): only these fields, wherever the running kernel has
 * them. */
typedef struct {
  __u32 val;
} vorn_kuid_t;
struct cred {
  vorn_kuid_t euid;
} __attribute__((preserve_access_index));
struct super_block {
  __u32 s_dev;
  unsigned long s_magic;
} __attribute__((preserve_access_index));
struct inode {
  unsigned long i_ino;
  struct super_block* i_sb;
} __attribute__((preserve_access_index));
struct file {
  struct inode* f_inode;
} __attribute__((preserve_access_index));
struct mm_struct {
  struct file* exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
  int tgid;
  struct task_struct* real_parent;
  struct mm_struct* mm;
  const struct cred* cred;
  struct task_struct* group_leader;
  __u64 start_time;
} __attribute__((preserve_access_index));

/* What the program reads of a socket: the inode of the socket a process
 * holds, which a descriptor names as socket:[inode]. */
struct socket {
  struct file* file;
} __attribute__((preserve_access_index));
struct socket_alloc {
  struct socket socket;
  struct inode vfs_inode;
} __attribute__((preserve_access_index));
struct sock {
  struct socket* sk_socket;
} __attribute__((preserve_access_index));
struct sock_common {
  volatile unsigned char skc_state;
} __attribute__((preserve_access_index));
struct tcp_sock;

/* Two banks of settings and rules: vornshield fills the one not in use and
 * then names it in bank, so a bind meanwhile meets the old rules or the new,
 * never none or half of each. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32);
} bank SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 2);
  __type(key, __u32);
  __type(value, struct listen_settings);
} settings SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 2 * LC_MAX_RULES);
  __type(key, __u32);
  __type(value, struct listen_rule);
} rules SEC(".maps");

/* The client processes: never refused, never reported. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 16);
  __type(key, __u32);
  __type(value, __u8);
} exempt SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 8192);
  __type(key, struct listen_key);
  __type(value, __u8);
} answers SEC(".maps");

/* The sockets judged: one a bind check judged is not judged again at its
 * listen unless a kept answer refuses it; one whose listen was refused where
 * nothing could fail it is marked to be shut. */
struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct listen_mark);
} judged SEC(".maps");

/* The listeners the client refused after they passed, by cookie: to be shut
 * as marked ones are (the value: the socket's inode, 0 unknown). */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 8192);
  __type(key, __u64);
  __type(value, __u64);
} denied SEC(".maps");

/* The socket inodes whose holders the holder iterator looks for. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1024);
  __type(key, __u64);
  __type(value, __u8);
} wanted SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 16);
} reports SEC(".maps");

/* Each listen judged, by the cookie a report gives: an answer that comes
 * after the report shuts the socket wherever it lives. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 8192);
  __type(key, __u64);
  __type(value, struct listen_socket);
} listeners SEC(".maps");

/* Reports the ring had no room for. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} dropped SEC(".maps");

/* The binding process as the rules look at it. */
struct listener {
  struct listen_key key;
  __u32 uid;        /* the process's effective uid */
  __u32 thread_uid; /* the binding thread's */
  __u64 dev, ino;   /* its program */
  int has_program;
  __u32 count;
  __u32 first; /* the bank's first rule */
  int undecided;
  int refused;
};

#define SOL_SOCKET_LEVEL 1
#define SO_BINDTOIFINDEX_OPTION 62
#define NO_INTERFACE 0x7fffffff

#define TRUE_ 1
#define FALSE_ 0
#define UNKNOWN_ 2

static int port_fits(const struct listen_rule* r, __u16 port) {
  if (r->port_count == 0) return 1;
  for (int i = 0; i < LC_MAX_PORTS; i++) {
    if (i >= r->port_count) break;
    if (r->ports[i].start <= port && port <= r->ports[i].end) return 1;
  }
  return 0;
}

/* ::ffff:a.b.c.d, an IPv4 address on an IPv6 socket. */
static int v4_mapped(const struct listen_key* k) {
  const __u32* a = (const __u32*)k->address;
  return a[0] == 0 && a[1] == 0 && a[2] == bpf_htonl(0xffff);
}

static int v4_fits(const struct listen_rule* r, __u32 v4) {
  if (r->v4_count == 0) return 1;
  for (int i = 0; i < LC_MAX_V4; i++) {
    if (i >= r->v4_count) break;
    if (r->v4[i] == v4) return 1;
  }
  return 0;
}

static int address_fits(const struct listen_rule* r, const struct listen_key* k) {
  /* A mapped address is the IPv4 address it carries: an IPv4 list names it. */
  if (k->ipv6 && v4_mapped(k) && r->v4_count) return v4_fits(r, ((const __u32*)k->address)[3]);
  if (k->ipv6) {
    if (r->v6_count == 0) return 1;
    for (int i = 0; i < LC_MAX_V6; i++) {
      if (i >= r->v6_count) break;
      const __u64* a = (const __u64*)r->v6[i];
      const __u64* b = (const __u64*)k->address;
      if (a[0] == b[0] && a[1] == b[1]) return 1;
    }
    return 0;
  }
  return v4_fits(r, *(const __u32*)k->address);
}

static int uid_listed(const __u32* uids, __u8 count, __u32 uid) {
  for (int i = 0; i < LC_MAX_UIDS; i++) {
    if (i >= count) break;
    if (uids[i] == uid) return 1;
  }
  return 0;
}

/* Whether the rule's conditions hold for the process: TRUE_, FALSE_ or
 * UNKNOWN_ (a condition the kernel cannot see, and none fails). */
static int conditions(const struct listen_rule* r, const struct listener* l) {
  int result = TRUE_;
  if (r->conditions & LC_COND_PIDS) {
    int in = 0;
    for (int i = 0; i < LC_MAX_PIDS; i++) {
      if (i >= r->pid_count) break;
      if (r->pids[i].start <= l->key.tgid && l->key.tgid <= r->pids[i].end) {
        in = 1;
        break;
      }
    }
    if (!in) return FALSE_;
  }
  if (r->conditions & (LC_COND_PROGRAMS | LC_COND_PROGRAM_UNSEEN)) {
    int fits = 0;
    if (l->has_program && (r->conditions & LC_COND_PROGRAMS)) {
      for (int i = 0; i < LC_MAX_PROGRAMS; i++) {
        if (i >= r->program_count) break;
        if (r->programs[i].dev == l->dev && r->programs[i].ino == l->ino) {
          fits = 1;
          break;
        }
      }
    }
    if (!fits) {
      if (!(r->conditions & LC_COND_PROGRAM_UNSEEN)) return FALSE_;
      result = UNKNOWN_;
    }
  }
  if ((r->conditions & LC_COND_UIDS) && !uid_listed(r->uids, r->uid_count, l->uid)) return FALSE_;
  if ((r->conditions & LC_COND_THREAD_UIDS) &&
      !uid_listed(r->thread_uids, r->thread_uid_count, l->thread_uid))
    return FALSE_;
  if (r->conditions & LC_COND_UNSEEN) result = UNKNOWN_;
  return result;
}

static long judge_rule(__u32 index, void* ctx) {
  struct listener* l = ctx;
  if (index >= l->count) return 1;
  __u32 at = l->first + index;
  const struct listen_rule* r = bpf_map_lookup_elem(&rules, &at);
  if (!r) return 1;
  if (!port_fits(r, l->key.port) || !address_fits(r, &l->key)) return 0;
  int refuse;
  if (r->kind == LC_KIND_WHEN) {
    refuse = conditions(r, l);
  } else if (r->kind == LC_KIND_UNLESS) {
    int c = conditions(r, l);
    refuse = c == UNKNOWN_ ? UNKNOWN_ : !c;
  } else if (r->kind == LC_KIND_ALWAYS) {
    refuse = TRUE_;
  } else {
    refuse = UNKNOWN_;
  }
  if (refuse == TRUE_) {
    l->refused = 1;
    return 1;
  }
  if (refuse == UNKNOWN_) l->undecided = 1;
  return 0;
}

/* The socket a report names: its cookie, the inode processes hold and its
 * network namespace. */
struct named_socket {
  __u64 cookie;
  __u64 ino;
  __u64 netns;
  __u32 parent; /* the listening process's parent */
};

/* The verdict on a listen of the current process on the port and address
 * already in l->key (IPv6: four words, else one), the process as judged in
 * l; -1 for a process the checks leave alone. A function of its own to the
 * verifier (global): checked once, not again for each path that leads to it. */
__attribute__((noinline)) int judge(struct listener* l) {
  if (!l) return -1;
  __u32 zero = 0;
  __u32* in_use = bpf_map_lookup_elem(&bank, &zero);
  if (!in_use) return -1;
  __u32 b = *in_use & 1;
  struct listen_settings* s = bpf_map_lookup_elem(&settings, &b);
  if (!s || !(s->flags & LC_ACTIVE)) return -1;
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  __u32 tgid = BPF_CORE_READ(task, tgid);
  if (bpf_map_lookup_elem(&exempt, &tgid)) return -1;

  /* bpf_loop's context lies on the stack. */
  struct listener j = {};
  j.key = l->key;
  j.key.start_time = BPF_CORE_READ(task, group_leader, start_time);
  j.key.tgid = tgid;
  j.uid = BPF_CORE_READ(task, group_leader, cred, euid.val);
  j.thread_uid = BPF_CORE_READ(task, cred, euid.val);
  struct inode* inode = BPF_CORE_READ(task, mm, exe_file, f_inode);
  if (inode) {
    j.ino = BPF_CORE_READ(inode, i_ino);
    j.dev = BPF_CORE_READ(inode, i_sb, s_dev);
    j.has_program = 1;
  }
  j.count = s->rule_count;
  if (j.count > LC_MAX_RULES) j.count = LC_MAX_RULES;
  j.first = b * LC_MAX_RULES;
  bpf_loop(LC_MAX_RULES, judge_rule, &j, 0);
  *l = j;

  if (j.refused) return LC_REFUSED;
  if (!j.undecided) return LC_PASSED;
  __u8* answer = bpf_map_lookup_elem(&answers, &j.key);
  if (!answer) return LC_UNDECIDED;
  return *answer == LC_ANSWER_DENY ? LC_REFUSED : LC_PASSED;
}

/* The listen key of a port and address as a bind or listen sees them. */
static void set_key(struct listener* l, __u16 port, int ipv6, const __u32* address) {
  l->key.port = port;
  l->key.ipv6 = ipv6;
  __u32* a = (__u32*)l->key.address;
  a[0] = address[0];
  if (ipv6) {
    a[1] = address[1];
    a[2] = address[2];
    a[3] = address[3];
  }
}

/* The report of a verdict to vornshield. */
static void tell(const struct listener* l, __u8 verdict, __u8 at_listen, const struct named_socket* socket,
                 __u8 nowhere) {
  struct listen_report* report = bpf_ringbuf_reserve(&reports, sizeof(*report), 0);
  if (!report) {
    __u32 zero = 0;
    __u64* count = bpf_map_lookup_elem(&dropped, &zero);
    if (count) __sync_fetch_and_add(count, 1);
    return;
  }
  __builtin_memset(report, 0, sizeof(*report));
  report->key = l->key;
  report->uid = l->uid;
  report->verdict = verdict;
  report->at_listen = at_listen;
  report->nowhere = nowhere;
  report->cookie = socket->cookie;
  report->ino = socket->ino;
  report->netns = socket->netns;
  report->parent = socket->parent;
  bpf_ringbuf_submit(report, 0);
}

/* After the bind got its port (the one asked for, or the one the kernel
 * picked for port 0): a refusal takes the port back and the bind fails. */
static int post_bind(struct bpf_sock* sk, int ipv6) {
  if (sk->type != SOCK_STREAM || sk->protocol != IPPROTO_TCP) return 1;
  /* A bind that leaves the port to connect (IP_BIND_ADDRESS_NO_PORT) does
   * not reach this: its listen is judged at the listen. */
  __u32 address[4] = {};
  if (ipv6) {
    address[0] = sk->src_ip6[0];
    address[1] = sk->src_ip6[1];
    address[2] = sk->src_ip6[2];
    address[3] = sk->src_ip6[3];
  } else {
    address[0] = sk->src_ip4;
  }
  struct listener l = {};
  set_key(&l, (__u16)sk->src_port, ipv6, address);
  const int verdict = judge(&l);
  if (verdict < 0) return 1;
  struct listen_mark* mark = bpf_sk_storage_get(&judged, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (mark) mark->flags |= LC_MARK_BOUND;
  const struct named_socket socket = {bpf_get_socket_cookie(sk), 0, bpf_get_netns_cookie(sk), 0};
  tell(&l, verdict, LC_AT_BIND, &socket, 0);
  return verdict == LC_REFUSED ? 0 : 1;
}

SEC("cgroup/post_bind4")
int listen_check4(struct bpf_sock* sk) {
  return post_bind(sk, 0);
}

SEC("cgroup/post_bind6")
int listen_check6(struct bpf_sock* sk) {
  return post_bind(sk, 1);
}

/* A listen, its port chosen (by a bind, or by the kernel when none came). */
SEC("sockops")
int listen_check_listen(struct bpf_sock_ops* ops) {
  if (ops->op != BPF_SOCK_OPS_TCP_LISTEN_CB) return 1;
  struct bpf_sock* sk = ops->sk;
  if (!sk) return 1;
  const int ipv6 = ops->family == 10 /* AF_INET6 */;
  /* Each field read on its own (volatile): the verifier refuses a context
   * field read through a pointer the compiler picked from two. */
  const volatile struct bpf_sock_ops* fields = ops;
  __u32 address[4] = {};
  if (ipv6) {
    address[0] = fields->local_ip6[0];
    address[1] = fields->local_ip6[1];
    address[2] = fields->local_ip6[2];
    address[3] = fields->local_ip6[3];
  } else {
    address[0] = fields->local_ip4;
  }
  struct listen_mark* mark = bpf_sk_storage_get(&judged, sk, 0, 0);
  const __u8 at = mark && (mark->flags & LC_MARK_BOUND) ? LC_AT_JUDGED_LISTEN : LC_AT_LISTEN;
  /* An MPTCP listen is its first subflow's: the socket a process holds is
   * the MPTCP connection's, with a cookie of its own. */
  struct sock* held = (struct sock*)bpf_skc_to_mptcp_sock(sk);
  if (!held) held = (struct sock*)bpf_skc_to_tcp_sock(sk);
  __u64 ino = 0;
  if (held) {
    struct socket* so = BPF_CORE_READ(held, sk_socket);
    if (so) ino = BPF_CORE_READ((struct socket_alloc*)so, vfs_inode.i_ino);
  }
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  const struct named_socket socket = {bpf_get_socket_cookie(ops), ino, bpf_get_netns_cookie(ops),
                                      BPF_CORE_READ(task, group_leader, real_parent, tgid)};
  struct listener l = {};
  set_key(&l, (__u16)ops->local_port, ipv6, address);
  const int verdict = judge(&l);
  if (verdict < 0) return 1;
  /* Marked before it is told: the shutting iterator vornshield runs on the
   * report finds the mark, and from now the ingress check drops what comes
   * to it. Bound to an interface that does not exist before listen()
   * returns, it takes no connection from the first moment: one that comes
   * is refused, not dropped (a root-only change on a socket bound to a device
   * already, where the drop alone holds). */
  __u8 nowhere = 0;
  if (verdict == LC_REFUSED) {
    if (!mark) mark = bpf_sk_storage_get(&judged, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
    if (mark) {
      mark->flags |= LC_MARK_DOOMED;
      mark->ino = ino;
    }
    /* Bound so at an earlier refusal, the socket listens again. */
    int none = NO_INTERFACE;
    if (mark && (mark->flags & LC_MARK_NOWHERE)) {
      nowhere = 1;
    } else if (bpf_setsockopt(ops, SOL_SOCKET_LEVEL, SO_BINDTOIFINDEX_OPTION, &none, sizeof none) == 0) {
      nowhere = 1;
      if (mark) mark->flags |= LC_MARK_NOWHERE;
    }
  } else if (mark) {
    mark->flags &= ~LC_MARK_DOOMED;
    /* Passed now after a refusal of the same socket: reachable again where
     * the kernel lets it be undone. */
    if (mark->flags & LC_MARK_NOWHERE) {
      int any = 0;
      if (bpf_setsockopt(ops, SOL_SOCKET_LEVEL, SO_BINDTOIFINDEX_OPTION, &any, sizeof any) == 0)
        mark->flags &= ~LC_MARK_NOWHERE;
    }
  }
  if (ino) {
    const struct listen_socket known = {ino, socket.netns};
    bpf_map_update_elem(&listeners, &socket.cookie, &known, BPF_ANY);
  }
  /* A listen after a judged bind is told only when a kept answer now
   * refuses it: the rest was told at the bind. */
  if (at != LC_AT_JUDGED_LISTEN || verdict == LC_REFUSED) tell(&l, verdict, at, &socket, nowhere);
  return 1;
}

/* The ingress check: what comes to a listener refused at its listen (marked)
 * or by the client's answer (denied) is dropped, before its listen() has
 * returned and until it is shut, whatever network namespace it is in; the
 * last packet of a handshake begun in the instant between its listen and its
 * mark is judged by the listener too, so no connection completes. */
SEC("cgroup_skb/ingress")
int refused_listeners_ingress(struct __sk_buff* skb) {
  struct bpf_sock* sk = skb->sk;
  if (!sk) return 1;
  sk = bpf_sk_fullsock(sk);
  if (!sk || sk->state != BPF_TCP_LISTEN) return 1;
  struct listen_mark* mark = bpf_sk_storage_get(&judged, sk, 0, 0);
  if (mark && (mark->flags & LC_MARK_DOOMED)) return 0;
  __u64 cookie = bpf_get_socket_cookie(skb);
  return bpf_map_lookup_elem(&denied, &cookie) ? 0 : 1;
}

/* The shutting iterator: over every TCP socket of vornshield's network
 * namespace, those marked to be shut that still listen are closed by the
 * kernel, whoever holds them (a process, or none while the socket is in
 * flight in a message), at no cost per descriptor. The kernel does not close
 * an MPTCP socket's first subflow: it is bound to an interface that does not
 * exist instead (a root-only change), so that no connection reaches it, and
 * left to vornshield to shut through a holder. Each is written out as a
 * listen_shut. */
#define TCP_LISTEN_STATE 10

struct seq_file;
struct bpf_iter_meta {
  struct seq_file* seq;
} __attribute__((preserve_access_index));
struct bpf_iter__tcp {
  struct bpf_iter_meta* meta;
  struct sock_common* sk_common;
} __attribute__((preserve_access_index));

extern int bpf_sock_destroy(struct sock_common* sk) __ksym __weak;

SEC("iter/tcp")
int shut_listens(struct bpf_iter__tcp* ctx) {
  struct sock_common* skc = ctx->sk_common;
  if (!skc || skc->skc_state != TCP_LISTEN_STATE) return 0;
  struct tcp_sock* tp = bpf_skc_to_tcp_sock(skc);
  if (!tp) return 0;
  __u64 cookie = bpf_get_socket_cookie(skc);
  struct listen_mark* mark = bpf_sk_storage_get(&judged, tp, 0, 0);
  __u64* denied_ino = bpf_map_lookup_elem(&denied, &cookie);
  if (!(mark && (mark->flags & LC_MARK_DOOMED)) && !denied_ino) return 0;
  struct listen_shut out = {cookie, 0, LC_SHUT_DESTROYED, 0};
  if (mark) out.ino = mark->ino;
  if (!out.ino && denied_ino) out.ino = *denied_ino;
  const int error = bpf_sock_destroy(skc);
  if (error) {
    int nowhere = NO_INTERFACE;
    out.error = error;
    out.outcome = bpf_setsockopt(tp, SOL_SOCKET_LEVEL, SO_BINDTOIFINDEX_OPTION, &nowhere, sizeof nowhere) == 0
                      ? LC_SHUT_UNREACHABLE
                      : LC_SHUT_STANDING;
  }
  bpf_seq_write(ctx->meta->seq, &out, sizeof out);
  return 0;
}

/* The holder iterator: over every descriptor of every process, in the
 * kernel, those of the sockets wanted (by inode), written out as
 * socket_holder records. */
#define SOCKFS_MAGIC 0x534F434B

struct bpf_iter__task_file {
  struct bpf_iter_meta* meta;
  struct task_struct* task;
  __u32 fd;
  struct file* file;
} __attribute__((preserve_access_index));

SEC("iter/task_file")
int socket_holders(struct bpf_iter__task_file* ctx) {
  struct file* file = ctx->file;
  struct task_struct* task = ctx->task;
  if (!file || !task) return 0;
  struct inode* inode = file->f_inode;
  if (!inode) return 0;
  __u64 ino = inode->i_ino;
  if (!bpf_map_lookup_elem(&wanted, &ino)) return 0;
  struct super_block* sb = inode->i_sb;
  if (!sb || sb->s_magic != SOCKFS_MAGIC) return 0;
  struct socket_holder out = {ino, task->tgid, ctx->fd};
  bpf_seq_write(ctx->meta->seq, &out, sizeof out);
  return 0;
}
