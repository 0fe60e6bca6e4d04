/* The maps the listen-check program shares with vornshield: one layout for
 * the BPF side (C) and the daemon (C++). A rule of the map is the record of
 * command 29 as it lies in memory (driver/port_protocol.md, "Listen rules"). */
#ifndef VORN_LISTEN_CHECK_H
#define VORN_LISTEN_CHECK_H

#include <linux/types.h>

#define LC_MAX_RULES 64
#define LC_MAX_PORTS 16
#define LC_MAX_V4 16
#define LC_MAX_V6 8
#define LC_MAX_PIDS 8
#define LC_MAX_UIDS 16
#define LC_MAX_PROGRAMS 8

/* What a rule refuses once the listen's port and address fit it. */
#define LC_KIND_UNLESS 0 /* when its conditions do not all hold */
#define LC_KIND_WHEN 1   /* when its conditions hold */
#define LC_KIND_ALWAYS 2 /* whatever the process (a rule of no valid type) */
#define LC_KIND_ASK 3    /* nothing: the listen is left to the client */

/* Conditions a rule places on the process. */
#define LC_COND_PIDS 0x01        /* its id lies in a pid range */
#define LC_COND_UIDS 0x02        /* the process's effective uid is listed */
#define LC_COND_THREAD_UIDS 0x04 /* the binding thread's effective uid is listed */
#define LC_COND_PROGRAMS 0x08    /* its program is one of those listed */
/* Program paths the kernel cannot compare (patterns): without a listed
 * program that fits, the path condition is unknown. */
#define LC_COND_PROGRAM_UNSEEN 0x10
/* A condition the kernel cannot see (time of day, session): the conditions
 * are unknown unless another one fails. */
#define LC_COND_UNSEEN 0x20

struct listen_range16 {
  __u16 start, end;
};
struct listen_range64 {
  __u64 start, end;
};
struct listen_program {
  __u64 dev; /* the file system's device as the kernel numbers it: major << 20 | minor */
  __u64 ino;
};

/* 656 bytes; offsets as in the port's record. */
struct listen_rule {
  __u8 kind;
  __u8 conditions;
  __u8 port_count; /* 0: any port */
  __u8 v4_count;   /* 0: any IPv4 address */
  __u8 v6_count;   /* 0: any IPv6 address */
  __u8 pid_count;
  __u8 uid_count;
  __u8 thread_uid_count;
  __u8 program_count;
  __u8 reserved[7];
  struct listen_range16 ports[LC_MAX_PORTS]; /* host order */
  __u32 v4[LC_MAX_V4];                       /* network order */
  __u8 v6[LC_MAX_V6][16];
  struct listen_range64 pids[LC_MAX_PIDS];
  __u32 uids[LC_MAX_UIDS];
  __u32 thread_uids[LC_MAX_UIDS];
  struct listen_program programs[LC_MAX_PROGRAMS];
};

/* An entry of the settings map, one for each bank of rules. */
#define LC_ACTIVE 0x01 /* a client is there and wants listens checked */
struct listen_settings {
  __u32 flags;
  __u32 rule_count;
};

/* A listen the program has seen: what it decided. */
#define LC_PASSED 0
#define LC_REFUSED 1
#define LC_UNDECIDED 2 /* let through: the client's answer decides the next one */

/* The key of an answer kept for the next listen of the same process on the
 * same port and address (the start time tells a reused pid apart). */
struct listen_key {
  __u64 start_time;
  __u32 tgid;
  __u16 port; /* host order */
  __u8 ipv6;
  __u8 pad;
  __u8 address[16]; /* IPv4: the first 4 bytes, network order */
};

/* What the program keeps on a socket it judged. */
#define LC_MARK_BOUND 0x01  /* its bind was judged: its listen is told only when refused */
#define LC_MARK_DOOMED 0x02 /* its listen was refused where nothing could fail it: it is to be shut */
#define LC_MARK_NOWHERE 0x04 /* bound to no interface at its refusal: undone if a later listen passes */
struct listen_mark {
  __u32 flags;
  __u32 pad;
  __u64 ino; /* the inode of the socket processes hold (MPTCP: the connection's); 0 unknown */
};

/* A listening socket judged, by its cookie (MPTCP: its first subflow's). */
struct listen_socket {
  __u64 ino;
  __u64 netns; /* the cookie of its network namespace */
};

/* What the shutting iterator did with a listening socket to be shut. */
#define LC_SHUT_DESTROYED 0   /* the kernel closed it: it listens no longer, its accept fails */
/* The kernel does not close it (the first subflow of an MPTCP socket): bound
 * to an interface that does not exist, no connection reaches it; a process
 * that holds it is to shut it. */
#define LC_SHUT_UNREACHABLE 1
#define LC_SHUT_STANDING 2 /* neither could be done */
struct listen_shut {
  __u64 cookie;
  __u64 ino;
  __u32 outcome;
  __s32 error; /* the kernel's refusal to close it */
};

/* A descriptor of a socket searched for. */
struct socket_holder {
  __u64 ino;
  __u32 tgid;
  __u32 fd;
};

/* Where a listen was judged. */
#define LC_AT_BIND 0          /* its bind got the port: a refusal failed it */
#define LC_AT_LISTEN 1        /* its listen, no bind judged: a refusal is for vornshield to close */
#define LC_AT_JUDGED_LISTEN 2 /* its listen after a judged bind (reported only when refused) */

/* One report to the daemon. */
struct listen_report {
  struct listen_key key;
  __u32 uid;
  __u8 verdict;   /* LC_PASSED, LC_REFUSED or LC_UNDECIDED */
  __u8 at_listen; /* LC_AT_... */
  /* A refused listen bound to no interface before its listen() returned:
   * connections to it are refused (else only dropped). */
  __u8 nowhere;
  __u8 pad;
  __u64 cookie; /* the socket's, as SO_COOKIE reads it (MPTCP: its first subflow's) */
  /* The inode of the socket processes hold (MPTCP: the connection's, not the
   * subflow's); 0 where the program cannot read it (a report at the bind). */
  __u64 ino;
  __u64 netns; /* the cookie of the socket's network namespace */
  /* The parent of the listening process (which holds a socket a child
   * listened on and left to it); 0 at a bind. */
  __u32 parent;
  __u32 pad2;
};

/* Kept answers the client gave. */
#define LC_ANSWER_ALLOW 0
#define LC_ANSWER_DENY 1

#endif
