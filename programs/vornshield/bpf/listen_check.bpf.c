/* The listen checks: a cgroup program on bind4 and bind6 that refuses a TCP
 * bind to a port the client's rules refuse for this process, lets the rest
 * through, and reports each one it looked at to vornshield. What the rules
 * cannot decide passes and is reported as undecided; the client's answer is
 * kept and decides the next bind of the same process, port and address. */
#include <linux/bpf.h>
#include <linux/in.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "listen_check.h"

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
  struct mm_struct* mm;
  const struct cred* cred;
  struct task_struct* group_leader;
  __u64 start_time;
} __attribute__((preserve_access_index));

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct listen_settings);
} settings SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, LC_MAX_RULES);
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

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 16);
} reports SEC(".maps");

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
  int undecided;
  int refused;
};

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

static int address_fits(const struct listen_rule* r, const struct listen_key* k) {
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
  if (r->v4_count == 0) return 1;
  __u32 v4 = *(const __u32*)k->address;
  for (int i = 0; i < LC_MAX_V4; i++) {
    if (i >= r->v4_count) break;
    if (r->v4[i] == v4) return 1;
  }
  return 0;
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
  const struct listen_rule* r = bpf_map_lookup_elem(&rules, &index);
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

static int check(struct bpf_sock_addr* ctx, int ipv6) {
  if (ctx->type != SOCK_STREAM || ctx->protocol != IPPROTO_TCP) return 1;
  __u16 port = bpf_ntohs((__u16)ctx->user_port);
  /* A port the kernel picks is not known here. */
  if (port == 0) return 1;
  __u32 zero = 0;
  struct listen_settings* s = bpf_map_lookup_elem(&settings, &zero);
  if (!s || !(s->flags & LC_ACTIVE)) return 1;
  __u32 tgid = bpf_get_current_pid_tgid() >> 32;
  if (bpf_map_lookup_elem(&exempt, &tgid)) return 1;

  struct listener l = {};
  struct task_struct* task = (struct task_struct*)bpf_get_current_task();
  l.key.start_time = BPF_CORE_READ(task, group_leader, start_time);
  l.key.tgid = tgid;
  l.key.port = port;
  l.key.ipv6 = ipv6;
  if (ipv6) {
    __u32* a = (__u32*)l.key.address;
    a[0] = ctx->user_ip6[0];
    a[1] = ctx->user_ip6[1];
    a[2] = ctx->user_ip6[2];
    a[3] = ctx->user_ip6[3];
  } else {
    *(__u32*)l.key.address = ctx->user_ip4;
  }
  l.uid = BPF_CORE_READ(task, group_leader, cred, euid.val);
  l.thread_uid = BPF_CORE_READ(task, cred, euid.val);
  struct inode* inode = BPF_CORE_READ(task, mm, exe_file, f_inode);
  if (inode) {
    l.ino = BPF_CORE_READ(inode, i_ino);
    l.dev = BPF_CORE_READ(inode, i_sb, s_dev);
    l.has_program = 1;
  }
  l.count = s->rule_count;
  if (l.count > LC_MAX_RULES) l.count = LC_MAX_RULES;
  bpf_loop(LC_MAX_RULES, judge_rule, &l, 0);

  __u8 verdict = LC_PASSED;
  if (l.refused) {
    verdict = LC_REFUSED;
  } else if (l.undecided) {
    __u8* answer = bpf_map_lookup_elem(&answers, &l.key);
    if (!answer)
      verdict = LC_UNDECIDED;
    else if (*answer == LC_ANSWER_DENY)
      verdict = LC_REFUSED;
  }

  struct listen_report* report = bpf_ringbuf_reserve(&reports, sizeof(*report), 0);
  if (report) {
    report->key = l.key;
    report->uid = l.uid;
    report->verdict = verdict;
    bpf_ringbuf_submit(report, 0);
  } else {
    __u64* count = bpf_map_lookup_elem(&dropped, &zero);
    if (count) __sync_fetch_and_add(count, 1);
  }
  return verdict == LC_REFUSED ? 0 : 1;
}

SEC("cgroup/bind4")
int listen_check4(struct bpf_sock_addr* ctx) {
  return check(ctx, 0);
}

SEC("cgroup/bind6")
int listen_check6(struct bpf_sock_addr* ctx) {
  return check(ctx, 1);
}
