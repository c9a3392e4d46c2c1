// The VM database: the whole run-time state of one application in one contiguous block.
// The kernel's header for it: the layout, sizing and build are defined in q7_db_build.cpp,
// the accessors, the error queue and the rest in q7_db.cpp.
//
// HOW THE DATABASE HOLDS POINTERS (the rule every user of the database follows)
//
// The block keeps the record layouts byte for byte (element sizes, the 640-byte descriptor
// array, the status-record offsets), because "\q7.hot" is a copy of it and the workstation
// reads its memory. The driver runs natively on 64 bits, so no native pointer is ever stored
// inside the block:
//   * a field that points into the database holds a 32-bit byte offset from the database
//     base (the first descriptor); 0 means none. Q7DB_FromOffset / Q7DB_ToOffset convert.
//   * a field that points into the code image (program code, task names, the further block,
//     the selected string table) holds a 32-bit byte offset from the image's first byte;
//     Q7DB_CodeAt converts, checked against the image's size.
//   * the code image itself is named by a 32-bit image token in the kernel block
//     (Q7DB_AttachImage / Q7DB_GetImage); a token from an earlier process run (a reloaded
//     "\q7.hot") resolves to null until the relink attaches the new image.
//   * a handler field (block classes, instances, C functions, the standard-function
//     dispatcher) holds a 32-bit handler number indexing a process-wide table of handler
//     functions, filled in registration order by the block registry (q7_blocks.h).
//   * files, sockets, buffers and memory blocks in the handle table are 32-bit tokens that
//     the handle code maps to native objects, from value ranges that cannot collide.
// Only the accessors here (and the owners named above) turn these into real pointers;
// nothing else does arithmetic on them. The accessors hand out real pointers and check
// every index and offset against the table or block that holds it.
//
// Tables start at multiples of 8 from the base and the block itself comes from an aligned
// allocation, so typed tables are naturally aligned. An address that goes through the raw
// data area may be unaligned: read and write such values with memcpy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/vm/q7_code.h"

// ---- descriptors ---------------------------------------------------------------------------

// One table descriptor; 16 bytes, the layout of the block and of "\q7.hot".
struct Q7DbTable {
  uint32_t buffer;        // offset of the table from the database base (0 = empty table)
  uint32_t byte_size;     // 0 means element_size x capacity
  uint16_t element_size;
  uint16_t first_uninit;  // first index not yet initialised
  uint16_t used;          // used count
  uint16_t capacity;      // elements
};
static_assert(sizeof(Q7DbTable) == 16);

enum Q7DbTableId : int {
  Q7TB_STATUS = 0,
  Q7TB_ERRORS = 1,
  Q7TB_IMMEDIATE = 2,
  Q7TB_KERNEL = 3,
  Q7TB_PROGRAMS = 4,
  Q7TB_LOCKS = 5,
  Q7TB_VAR8 = 6,
  Q7TB_VAR16 = 7,
  Q7TB_VAR32 = 8,
  Q7TB_VAR64 = 9,
  Q7TB_TIME = 10,
  Q7TB_TIMERS = 11,
  Q7TB_FBCLASSES = 12,
  Q7TB_FBINSTANCES = 13,
  Q7TB_CLASSDATA = 14,
  Q7TB_INSTDATA = 15,
  Q7TB_CFUNCS = 16,
  Q7TB_STRINGS = 17,
  Q7TB_STRBUF = 18,
  Q7TB_HANDLES = 19,
  Q7TB_STEPS = 20,
  Q7TB_TRANS = 21,
  Q7TB_MISSING = 22,
  Q7TB_IOAREA = 23,
  // 24-26 stay empty
  Q7TB_TRACE = 27,
  Q7TB_TASKS = 28,
  Q7TB_CALLSTACK = 29,
  Q7TB_MODBUS = 30,
  // 31 stays empty
  Q7TB_PUBLIC = 32,
  Q7TB_EXTLINKS = 33,
  Q7TB_EXTVARS = 34,
  Q7TB_RAW = 35,
  Q7TB_COUNT = 40
};

// The database: the 40 descriptors, followed by the tables in descriptor order.
struct Q7Database {
  Q7DbTable tables[Q7TB_COUNT];
};
static_assert(sizeof(Q7Database) == 640);
constexpr uint32_t Q7DB_HEADER_SIZE = 640;

// Fixed element sizes and capacities of the layout.
enum : uint32_t {
  Q7DB_STATUS_SIZE = 248,
  Q7DB_ERRORQ_ENTRIES = 16,
  Q7DB_IMMEDIATE_SIZE = 1024,
  Q7DB_KERNEL_SIZE = 112,
  Q7DB_PROGRAM_SIZE = 24,
  Q7DB_TIMER_SIZE = 8,
  Q7DB_CLASS_SIZE = 36,
  Q7DB_INSTANCE_SIZE = 20,
  Q7DB_CFUNC_SIZE = 24,
  Q7DB_HANDLE_SIZE = 12,
  Q7DB_HANDLE_COUNT = 128,
  Q7DB_STEP_SIZE = 12,
  Q7DB_TRANS_SIZE = 4,
  Q7DB_MISSING_SIZE = 16,
  Q7DB_MISSING_COUNT = 16,
  Q7DB_IOAREA_SIZE = 1072,
  Q7DB_TRACE_SIZE = 960,
  Q7DB_TASK_SIZE = 8,
  Q7DB_TASK_COUNT = 8,
  Q7DB_CALLFRAME_SIZE = 4,
  Q7DB_PUBLIC_SIZE = 36,
  Q7DB_PUBLIC_COUNT = 8192,
  Q7DB_EXTLINK_SIZE = 1072,
  Q7DB_EXTVAR_SIZE = 28,
  // Largest database the layout accepts; bigger requests from an image are refused (1).
  Q7DB_MAX_SIZE = 0x40000000u
};

// ---- status record (table 0) ---------------------------------------------------------------

enum Q7StatusFlag : uint16_t {
  Q7ST_RUNNING = 0x0001,
  Q7ST_STOPPED = 0x0002,
  Q7ST_STEP = 0x0008,
  Q7ST_ERROR = 0x0010,
  Q7ST_DEGREES = 0x0020,
  Q7ST_LOCKED = 0x0040,
  Q7ST_ONE_CYCLE = 0x0100,
  Q7ST_PUBLIC_ALT = 0x0200,
  Q7ST_RAW = 0x1000,
  Q7ST_BREAKPOINTS = 0x2000,
  Q7ST_MISSING = 0x4000,
  Q7ST_RUNSTATE_MASK = 0x000F,
  Q7ST_INITIAL = 0x8400
};

enum Q7OptionFlag : uint32_t {
  Q7OPT_ABORT_STEP = 0x0002,
  Q7OPT_DIR12_CLEAR = 0x0004,
  Q7OPT_NO_IO_STEP = 0x0008,
  Q7OPT_AFTER_CHANGE = 0x0010,
  Q7OPT_DIR21_BIT0 = 0x0020,
  Q7OPT_EDGE_MEMORY = 0x0080,
  Q7OPT_DIR21_BIT1 = 0x0100
};

// Table 0, 248 bytes.
struct Q7AppStatus {
  char name[16];               // 0
  uint32_t period_us;          // 16 configured cycle period
  uint32_t last_period_us;     // 20
  uint32_t longest_period_us;  // 24
  uint32_t cycle_tick;         // 28 tick of the last cycle, 0 before the first
  uint32_t overruns;           // 32
  uint32_t cycle_count;        // 36
  uint32_t version;            // 40
  uint32_t build_stamp;        // 44
  uint32_t code_crc;           // 48 last four bytes of the image
  uint32_t code_id;            // 52
  uint32_t code_stamp;         // 56
  uint16_t flags;              // 60 Q7StatusFlag
  uint16_t paused_program;     // 62
  uint16_t debug_pos1;         // 64
  uint16_t debug_pos2;         // 66
  uint16_t error_count;        // 68
  uint16_t missing_count;      // 70
  uint16_t immediate_length;   // 72 bytes queued in table 2
  uint16_t reserved74;         // 74
  uint8_t breakpoints[128];    // 76 16 slots of 8 bytes (the debugger's Q7Breakpoint)
  uint32_t options;            // 204 Q7OptionFlag
  uint8_t reserved208[8];      // 208
  uint32_t lock_count;         // 216 locked (forced) variables
  uint16_t call_depth;         // 220 call-stack depth per program
  char list_separator;         // 222 ';'
  char decimal_point;          // 223 '.'
  uint8_t reserved224[16];     // 224
  uint32_t run_seconds;        // 240
  uint32_t run_ms;             // 244
};
static_assert(sizeof(Q7AppStatus) == 248);
static_assert(offsetof(Q7AppStatus, flags) == 60);
static_assert(offsetof(Q7AppStatus, breakpoints) == 76);
static_assert(offsetof(Q7AppStatus, options) == 204);
static_assert(offsetof(Q7AppStatus, lock_count) == 216);
static_assert(offsetof(Q7AppStatus, call_depth) == 220);
static_assert(offsetof(Q7AppStatus, run_seconds) == 240);

// ---- kernel block (table 3) ----------------------------------------------------------------

constexpr uint32_t Q7KB_MAGIC = 0x8000026u;
// Handler number of the standard-function dispatcher, for the kernel block: an entry of its
// own in the handler table, whose command 0 with the address of the function-number word
// runs the function as OP_CALL_STF does.
uint32_t Q7KB_StfDispatchNumber();

struct Q7KernelBlock {
  uint32_t magic;           // 0  Q7KB_MAGIC
  uint32_t code_image;      // 4  image token (Q7DB_AttachImage)
  uint32_t code_stamp1;     // 8
  uint32_t code_stamp2;     // 12
  uint32_t further_block;   // 16 image offset of the initial-value section's further block
  uint32_t check_value;     // 20 directory word 1
  uint32_t raw_kept;        // 24 raw segment's initialised boundary
  uint32_t stf_dispatch;    // 28 handler number of the standard-function dispatcher
  uint32_t string_tables;   // 32 1 when the image has string tables
  uint32_t string_table;    // 36 image offset of the selected string table (0 none)
  uint32_t heap;            // 40 heap descriptor: database offset (fixed) or token (dynamic)
  uint8_t reserved[68];     // 44 .. 111
  // the fixed heap area follows at offset 112 when the image asks for one
};
static_assert(sizeof(Q7KernelBlock) == Q7DB_KERNEL_SIZE);

// ---- other records of this database --------------------------------------------------------

// Table 1 entry.
struct Q7ErrorEntry {
  uint16_t code;
  uint16_t argument;
  uint32_t value;
};
static_assert(sizeof(Q7ErrorEntry) == 8);

// Table 4 entry (programs 1..N; entry 0 is no program). The table's used count is N + 1,
// as for the variable tables (highest index in use + 1).
struct Q7ProgramRecord {
  uint32_t code;            // 0  image offset of the program's code
  uint32_t code_size;       // 4  bytes
  uint32_t saved_position;  // 8  words from the code start; 0 = start
  uint16_t status;          // 12 program status word
  uint16_t kind;            // 14
  uint16_t saved_calls;     // 16 saved call-stack count
  uint16_t stack_slice;     // 18 first call-stack entry of its slice (0 = none)
  uint16_t divider;         // 20 cycle-divider counter (cleared by the load)
  uint16_t reserved;        // 22
};
static_assert(sizeof(Q7ProgramRecord) == Q7DB_PROGRAM_SIZE);

// Table 28 entry: both fields are image offsets (the task record's name and program list).
// The table's used count is the number of task lists; entry 0 is the cyclic list.
struct Q7TaskEntry {
  uint32_t name;
  uint32_t programs;  // 16-bit program numbers ending with 0
};
static_assert(sizeof(Q7TaskEntry) == Q7DB_TASK_SIZE);

// ---- type codes ----------------------------------------------------------------------------

enum Q7TypeCode : int {
  Q7T_BOOL = 1,
  Q7T_DINT = 2,
  Q7T_REAL = 3,
  Q7T_TIME = 4,
  Q7T_STRING = 5,
  Q7T_SINT = 10,
  Q7T_INT = 11,
  Q7T_LINT = 12,
  Q7T_LREAL = 13,
  Q7T_USINT = 14,
  Q7T_UINT = 15,
  Q7T_UDINT = 16,
  Q7T_ULINT = 17
};

// Table of a type code (-1 for an unknown code), its element size (STRING: 0, the size is
// capacity + 3) and its lock bit in table 5 (0 for an unknown code).
int Q7DB_TypeTable(int type);
uint32_t Q7DB_TypeSize(int type);
uint8_t Q7DB_TypeLockBit(int type);

// ---- kernel error codes --------------------------------------------------------------------

enum Q7ErrorCode : int {
  Q7E_OK = 0,
  Q7E_GENERIC = 1,          // image invalid at layout/build/relink, too many programs, ...
  Q7E_FORMAT = 2,           // format version (Q7Code_Check only)
  Q7E_SIGNATURE = 3,        // signature text (Q7Code_Check only)
  Q7E_SIG_VERSION = 4,      // signature version (Q7Code_Check only)
  Q7E_BAD_OPCODE = 8,       // unimplemented VM instruction or bad operand
  Q7E_VAR8_TABLE = 9,
  Q7E_VAR16_TABLE = 10,
  Q7E_VAR32_TABLE = 11,
  Q7E_DIV32_ZERO = 12,
  Q7E_TIME_TABLE = 13,
  Q7E_STF_FAILED = 17,
  Q7E_DIV64_ZERO = 18,
  Q7E_VAR64_TABLE = 19,
  Q7E_STRING_TABLE = 20,
  Q7E_DIV8_ZERO = 21,
  Q7E_DIV16_ZERO = 22,
  Q7E_HANDLES_OPEN = 23,
  Q7E_TIMER_TABLE = 25,
  Q7E_CODE_STAMP1 = 26,
  Q7E_CODE_STAMP2 = 27,
  Q7E_NO_KERNEL_BLOCK = 29,
  Q7E_OVERRUN = 30,
  Q7E_RANGE_CHECK = 32,
  Q7E_TASK_LISTS = 36,
  Q7E_CALL_STACK = 37,
  Q7E_CALL_DEPTH = 38,
  Q7E_STOPPED_RUNNING = 39, // a stop ended a program's pass at a jump back or call
  Q7E_NEW_IMAGE = 43,
  Q7E_APP_NAME = 44,
  Q7E_IO_CONFIG = 45,
  Q7E_RAW_AREA = 46,
  Q7E_TASKS_INVALID = 49,
  Q7E_MODBUS_CONFIG = 50,
  Q7E_EXT_CONFIG = 52,
  Q7E_CHANGE_FIRST = 53,    // 53-67 on-line change table comparisons
  Q7E_CHANGE_LAST = 67,
  Q7E_TRACE_POINT = 68,
  Q7E_HEAP = 71,
  Q7E_DEBUGGING = 72,
  Q7E_PAUSED = 73,
  Q7E_CODE_STAMP = 76,
  Q7E_CHANGE2_FIRST = 153,  // 153-159 on-line change table comparisons
  Q7E_CHANGE2_LAST = 159,
  Q7E_BOARD = 500,          // + slot 0-9: board error during the I/O exchange
  Q7E_BOARD_MISMATCH = 510, // + slot 0-9: board does not match at a restart
  Q7E_REDUNDANT_ROLE = 521,
  Q7E_SBUS_OPEN = 522,
  Q7E_BOARD_HIGH = 526,
  Q7E_BOARD_MISMATCH_HIGH = 527
};

// ---- layout, sizing, build -----------------------------------------------------------------

// Fills 40 descriptors from the image. 1 when the image fails Q7Code_Check, or when a table
// or the whole block would not fit its 16- or 32-bit field (sizes computed in 64 bits).
int Q7DB_ComputeLayout(const Q7CodeImage* image, Q7DbTable descriptors[Q7TB_COUNT]);
// 640 + every table's size rounded up to 8 (0xFFFFFFFF when that does not fit 32 bits).
uint32_t Q7DB_ComputeSize(const Q7DbTable descriptors[Q7TB_COUNT]);
// Sets every buffer offset from the stored sizes: first table right after the 640 bytes.
void Q7DB_LinkTables(Q7Database* db);
// Checks a reloaded "\q7.hot" before anything is linked: size equal to what its own
// descriptors give, element sizes and counts as the layout makes them, a valid kernel block
// mark. 0 when sound; 29 for a missing kernel block mark; 1 for anything else.
int Q7DB_CheckHotImage(const uint8_t* bytes, uint64_t size);

// Builds a freshly laid-out, linked, zeroed database. 0 or the first error code.
int Q7DB_Build(const Q7CodeImage* image, Q7Database* db, int io_flag);
int Q7DB_BuildWithIo(const Q7CodeImage* image, Q7Database* db);
void Q7DB_FillStatus(const Q7CodeImage* image, Q7AppStatus* status);
int Q7DB_LoadPrograms(const Q7CodeImage* image, Q7Database* db);
int Q7DB_LoadTaskLists(const Q7CodeImage* image, Q7Database* db);
// Kernel block from the image (magic, image token, stamps, further block, check value, raw
// kept value, dispatcher, string tables). Used by the build and the relink.
void Q7DB_FillKernelBlock(const Q7CodeImage* image, Q7Database* db);

// Changes whenever a database is linked, an image attached or released, or programs loaded:
// what the interpreter derives from a database's layout and code is derived again. Read
// inline: every run of a program asks.
extern std::atomic<uint32_t> g_q7db_generation;
inline uint32_t Q7DB_Generation() { return g_q7db_generation.load(std::memory_order_relaxed); }

// ---- pointers ------------------------------------------------------------------------------

// Total size of the block as its descriptors give it.
uint32_t Q7DB_GetSize(const Q7Database* db);
Q7DbTable* Q7DB_GetTable(Q7Database* db, int id);           // null for a bad id
uint8_t* Q7DB_TableData(Q7Database* db, int id);            // null for an empty table
uint32_t Q7DB_TableBytes(const Q7Database* db, int id);     // byte size, before rounding
// Element `index` of a table: null when index is not below its capacity.
uint8_t* Q7DB_GetElement(Q7Database* db, int id, uint32_t index);
// Database offset <-> pointer; FromOffset answers null for 0 or an offset outside the block
// (or one that leaves fewer than `need` bytes behind it).
uint8_t* Q7DB_FromOffset(Q7Database* db, uint32_t offset, uint32_t need = 1);
uint32_t Q7DB_ToOffset(const Q7Database* db, const void* p);

Q7AppStatus* Q7DB_GetStatus(Q7Database* db);
Q7KernelBlock* Q7DB_GetKernel(Q7Database* db);
Q7ProgramRecord* Q7DB_GetProgram(Q7Database* db, uint32_t n);  // null unless 1 <= n < capacity

// Image tokens: the kernel block names its image by token. AttachImage registers the image
// (the view must outlive its use) and stores the token; GetImage answers null for a stale or
// absent token. ReleaseImage forgets every token of that view (called when a code block is
// freed).
uint32_t Q7DB_AttachImage(Q7Database* db, const Q7CodeImage* image);
const Q7CodeImage* Q7DB_GetImage(const Q7Database* db);
void Q7DB_ReleaseImage(const Q7CodeImage* image);
// Image offset -> pointer into the attached image, null unless `need` bytes lie inside.
const uint8_t* Q7DB_CodeAt(const Q7Database* db, uint32_t offset, uint32_t need = 1);

// ---- variables -----------------------------------------------------------------------------

// Address of variable (type, index); through the raw area when the database has one; null
// for index 0, an index beyond the table, an unknown type code, or a raw offset that leaves
// the raw area. STRING answers its Q7String record.
void* Q7DB_GetVarPtr(Q7Database* db, int type, uint32_t index);
void* Q7DB_GetVarPtr8(Q7Database* db, uint32_t index);
void* Q7DB_GetVarPtr16(Q7Database* db, uint32_t index);
void* Q7DB_GetVarPtr32(Q7Database* db, uint32_t index);
void* Q7DB_GetVarPtrTime(Q7Database* db, uint32_t index);
void* Q7DB_GetVarPtr64(Q7Database* db, uint32_t index);
// Address in the typed table (never through the raw area), the lock bit (0/1) and the size
// (STRING: capacity + 3) when asked.
void* Q7DB_GetVarPtrAndLock(Q7Database* db, int type, uint32_t index, int* lock,
                            uint32_t* size);
// The Q7String record of STRING variable i (capacity byte first), checked to lie inside
// table 18 with its capacity + 3 bytes; null otherwise.
uint8_t* Q7DB_GetStringRecord(Q7Database* db, uint32_t index);

// ---- error queue, missing names, tasks -----------------------------------------------------

void Q7DB_PushError(Q7Database* db, uint16_t code, uint16_t argument, uint32_t value);
int Q7DB_PopError(Q7Database* db, uint16_t* code, uint16_t* argument, uint32_t* value);
int Q7DB_PopSystemError(uint16_t* code);
void Q7DB_AddMissingName(Q7Database* db, const char* name);
const char* Q7DB_GetMissingName(Q7Database* db, int i);
void Q7VM_SetPaused(Q7Database* db, int pause);
int Q7VM_FindTaskList(Q7Database* db, const char* name, int* number);
Q7Database* Q7DB_GetBase(Q7Database* db);
