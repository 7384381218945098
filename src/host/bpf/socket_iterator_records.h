/* The records the socket iterators write, shared by the BPF programs and
 * the agent's reader. Native byte order except where noted; fixed sizes so
 * a short or torn read shows as a length that is no multiple. */
#pragma once

#ifdef __cplusplus
#include <cstdint>
#define VESK_U8 std::uint8_t
#define VESK_U16 std::uint16_t
#define VESK_U32 std::uint32_t
#define VESK_S32 std::int32_t
#define VESK_U64 std::uint64_t
#else
#define VESK_U8 __u8
#define VESK_U16 __u16
#define VESK_U32 __u32
#define VESK_S32 __s32
#define VESK_U64 __u64
#endif

#define VESK_RECORD_IPV4 4
#define VESK_RECORD_IPV6 6

/* One descriptor that refers to a socket. */
struct vesk_owner_record {
  VESK_S32 pid;
  VESK_U32 fd;
  VESK_U64 inode;
};

/* One TCP socket in a reported state. Addresses in network byte order, an
 * IPv4 one in the first 4 bytes; ports in host order. */
struct vesk_tcp_record {
  VESK_U8 family;
  VESK_U8 state;
  VESK_U16 local_port;
  VESK_U16 remote_port;
  VESK_U16 pad;
  VESK_U64 inode;
  VESK_U8 local[16];
  VESK_U8 remote[16];
};
