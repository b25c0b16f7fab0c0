// Byte layout of the analytics file. Other processes map the file and read it through exactly these
// structs, so DO NOT CHANGE THESE OFFSETS OR SIZES: they are the format (bump kVersion otherwise).
// All integers little-endian.
//
//   File: | 0 | 160 header | 160 | 1000 x 1264 route records | 1264160 | capacity x 336 events |
//   capacity = (file size - 1264160) / 336, rounded down; bytes left over at the end hold nothing.
//
//   Header (160)                                  Route record (1264)
//   | 0  | 4   | magic "YLNA"                  |  | 0    | 4       | route_hash                     |
//   | 4  | 4   | version 1                     |  | 4    | 64      | name, NUL-terminated (<= 63)   |
//   | 8  | 8   | event_position (mod capacity) |  | 68   | 4       | level 0 aggregate/1 det./2 full|
//   | 16 | 8   | events_offset 1264160         |  | 72   | 4       | active                         |
//   | 24 | 8   | routes_offset 160             |  | 76   | 4       | hourly_count (<= 24)           |
//   | 32 | 8   | reserved 0                    |  | 80   | 24 x 48 | hourly buckets                 |
//   | 40 | 8   | reset_time (Unix s)           |  | 1232 | 8       | requests                       |
//   | 48 | 4   | retention_days                |  | 1240 | 8       | total_time_us                  |
//   | 52 | 4   | event_size 336                |  | 1248 | 4       | errors_4xx                     |
//   | 56 | 4   | route_count (<= 1000)         |  | 1252 | 4       | errors_5xx                     |
//   | 60 | 100 | reserved 0                    |  | 1256 | 4       | last_seen (low 32 bits)        |
//                                                 | 1260 | 4       | reserved 0                     |
//   Hourly bucket (48)                            Event (336)
//   | 0  | 4 | date YYYYMMDD (local)     |        | 0   | 8   | timestamp (0: never written)    |
//   | 4  | 2 | hour 0-23 (local)         |        | 8   | 4   | date YYYYMMDD                   |
//   | 6  | 2 | reserved 0                |        | 12  | 4   | hour                            |
//   | 8  | 4 | requests                  |        | 16  | 4   | route_hash                      |
//   | 12 | 4 | reserved 0                |        | 20  | 4   | path_hash                       |
//   | 16 | 4 | cache_hits                |        | 24  | 256 | path, NUL-terminated (<= 255)   |
//   | 20 | 4 | cache_misses              |        | 280 | 4   | status                          |
//   | 24 | 8 | total_time_us             |        | 284 | 4   | time_us (low 32 bits)           |
//   | 32 | 4 | errors_4xx                |        | 288 | 1   | cache_hit                       |
//   | 36 | 4 | errors_5xx                |        | 289 | 1   | level                           |
//   | 40 | 4 | last_seen                 |        | 290 | 6   | reserved 0                      |
//   | 44 | 4 | reserved 0                |        | 296 | 2   | user_agent_hash (low 16 bits)   |
//                                                 | 298 | 38  | reserved 0                      |
//
// Hash (route_hash, path_hash, user-agent): djb2 over the bytes taken as signed 8-bit values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the analytics file is little-endian");

namespace analytics_format {

constexpr char kMagic[4] = {'Y', 'L', 'N', 'A'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxRoutes = 1000;
constexpr uint32_t kMaxHourly = 24;
constexpr size_t kNameBytes = 64;
constexpr size_t kPathBytes = 256;
constexpr uint64_t kRoutesOffset = 160;
constexpr uint64_t kEventsOffset = 1264160;

struct Header {
  char magic[4];
  uint32_t version;
  uint64_t event_position;
  uint64_t events_offset;
  uint64_t routes_offset;
  uint64_t reserved0;
  int64_t reset_time;
  int32_t retention_days;
  uint32_t event_size;
  uint32_t route_count;
  uint8_t reserved1[100];
};

struct HourlyBucket {
  uint32_t date;
  uint16_t hour;
  uint16_t reserved0;
  uint32_t requests;
  uint32_t reserved1;
  uint32_t cache_hits;
  uint32_t cache_misses;
  uint64_t total_time_us;
  uint32_t errors_4xx;
  uint32_t errors_5xx;
  uint32_t last_seen;
  uint32_t reserved2;
};

struct RouteRecord {
  uint32_t route_hash;
  char name[kNameBytes];
  int32_t level;
  int32_t active;
  uint32_t hourly_count;
  HourlyBucket hourly[kMaxHourly];
  uint64_t requests;
  uint64_t total_time_us;
  uint32_t errors_4xx;
  uint32_t errors_5xx;
  uint32_t last_seen;
  uint32_t reserved;
};

struct Event {
  int64_t timestamp;
  uint32_t date;
  uint32_t hour;
  uint32_t route_hash;
  uint32_t path_hash;
  char path[kPathBytes];
  uint32_t status;
  uint32_t time_us;
  uint8_t cache_hit;
  uint8_t level;
  uint8_t reserved0[6];
  uint16_t user_agent_hash;
  uint8_t reserved1[38];
};

static_assert(sizeof(Header) == 160);
static_assert(offsetof(Header, version) == 4 && offsetof(Header, event_position) == 8 &&
              offsetof(Header, events_offset) == 16 && offsetof(Header, routes_offset) == 24 &&
              offsetof(Header, reserved0) == 32 && offsetof(Header, reset_time) == 40 &&
              offsetof(Header, retention_days) == 48 && offsetof(Header, event_size) == 52 &&
              offsetof(Header, route_count) == 56 && offsetof(Header, reserved1) == 60);
static_assert(sizeof(HourlyBucket) == 48);
static_assert(offsetof(HourlyBucket, hour) == 4 && offsetof(HourlyBucket, reserved0) == 6 &&
              offsetof(HourlyBucket, requests) == 8 && offsetof(HourlyBucket, reserved1) == 12 &&
              offsetof(HourlyBucket, cache_hits) == 16 && offsetof(HourlyBucket, cache_misses) == 20 &&
              offsetof(HourlyBucket, total_time_us) == 24 && offsetof(HourlyBucket, errors_4xx) == 32 &&
              offsetof(HourlyBucket, errors_5xx) == 36 && offsetof(HourlyBucket, last_seen) == 40 &&
              offsetof(HourlyBucket, reserved2) == 44);
static_assert(sizeof(RouteRecord) == 1264);
static_assert(offsetof(RouteRecord, name) == 4 && offsetof(RouteRecord, level) == 68 &&
              offsetof(RouteRecord, active) == 72 && offsetof(RouteRecord, hourly_count) == 76 &&
              offsetof(RouteRecord, hourly) == 80 && offsetof(RouteRecord, requests) == 1232 &&
              offsetof(RouteRecord, total_time_us) == 1240 && offsetof(RouteRecord, errors_4xx) == 1248 &&
              offsetof(RouteRecord, errors_5xx) == 1252 && offsetof(RouteRecord, last_seen) == 1256 &&
              offsetof(RouteRecord, reserved) == 1260);
static_assert(sizeof(Event) == 336);
static_assert(offsetof(Event, date) == 8 && offsetof(Event, hour) == 12 &&
              offsetof(Event, route_hash) == 16 && offsetof(Event, path_hash) == 20 &&
              offsetof(Event, path) == 24 && offsetof(Event, status) == 280 &&
              offsetof(Event, time_us) == 284 && offsetof(Event, cache_hit) == 288 &&
              offsetof(Event, level) == 289 && offsetof(Event, reserved0) == 290 &&
              offsetof(Event, user_agent_hash) == 296 && offsetof(Event, reserved1) == 298);
static_assert(kEventsOffset == kRoutesOffset + kMaxRoutes * sizeof(RouteRecord));

// djb2 with the bytes taken as signed, as the file's readers compute it.
inline uint32_t hash(std::string_view s) {
  uint32_t h = 5381;
  for (char c : s) h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return h;
}

}  // namespace analytics_format
