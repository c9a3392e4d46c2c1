// Code-image reader: the compiled application is kept whole in memory and read in place.
//
// The image comes from outside (a file or a download), so every accessor here checks the
// offsets, counts, chains and names it follows against the image's size and answers
// null / 0 for anything that does not fit. All numbers in the image are little-endian and
// are read with explicit byte helpers, never through a cast to a wider type.
#pragma once

#include <cstddef>
#include <cstdint>

// A code image as the kernel sees it: the bytes and how many there are. The size is the
// size of the buffer (the file's size); `Q7Code_Check` requires the image's own size field
// to equal it, so every accessor may trust `size` as the bound.
struct Q7CodeImage {
  const uint8_t* bytes;
  uint32_t size;
};

// Results of Q7Code_Check (the same numbers as Q7ErrorCode).
enum : int {
  Q7CODE_OK = 0,
  Q7CODE_STRUCTURE = 1,  // damaged: an offset, record, chain, name or the size field is wrong
  Q7CODE_FORMAT = 2,     // format version is not 1
  Q7CODE_SIGNATURE = 3,  // signature text is not "Q7RTI"
  Q7CODE_SIG_VERSION = 4 // first three characters of the version text differ from "1.00"
};

// Header offsets (all 32-bit).
enum : uint32_t {
  Q7CH_FORMAT = 0, Q7CH_SIGNATURE = 4, Q7CH_APPINFO = 8, Q7CH_CFUNCS = 12, Q7CH_CLASSES = 16,
  Q7CH_TASKS = 20, Q7CH_INSTANCES = 28, Q7CH_COUNTS = 32, Q7CH_INITIAL = 36, Q7CH_DIRECTORY = 40,
  Q7CH_IOCONFIG = 44, Q7CH_PROGHEADER = 48, Q7CH_PROGTABLE = 56, Q7CH_CODESTAMP = 60,
  Q7CH_HEADER_SIZE = 64
};

// Variable groups of the count and initial-value sections.
enum Q7CodeGroup : int {
  Q7CG_VAR8 = 0, Q7CG_VAR16 = 1, Q7CG_VAR32 = 2, Q7CG_VAR64 = 3, Q7CG_TIME = 4, Q7CG_STRING = 5,
  Q7CG_COUNT = 6
};

// One group's counts (capacity = highest index + 1, used = highest used + 1,
// first_uninit = highest kept + 1); 32-bit so that 65535 + 1 cannot wrap.
struct Q7CodeCounts {
  uint32_t capacity;
  uint32_t used;
  uint32_t first_uninit;
  uint32_t highest;  // the highest index itself (TIME's count check compares against it)
};

// A program-table record as read from the image.
struct Q7CodeProgram {
  uint32_t code_offset;  // offset into the image (0 ends the table)
  uint32_t code_size;    // bytes
  uint16_t kind;         // 0 = cyclic program
};

// ---- whole-image check ------------------------------------------------------------------
// 0 when valid; 2, 3, 4 as above; 1 when the image is structurally damaged (too small,
// a header offset, section, record, chain or name out of bounds, or the size field not equal
// to `image->size`). After a 0 every accessor below stays within the image.
int Q7Code_Check(const Q7CodeImage* image);

// Little-endian readers with a bounds check: false (and *out = 0) when off + width > size.
bool Q7Code_Read8(const Q7CodeImage* image, uint64_t off, uint8_t* out);
bool Q7Code_Read16(const Q7CodeImage* image, uint64_t off, uint16_t* out);
bool Q7Code_Read32(const Q7CodeImage* image, uint64_t off, uint32_t* out);
bool Q7Code_Read64(const Q7CodeImage* image, uint64_t off, uint64_t* out);
// Pointer to n bytes at off, or null when they do not lie inside the image.
const uint8_t* Q7Code_Bytes(const Q7CodeImage* image, uint64_t off, uint64_t n);
// Header word at the given header offset (0 when the image is too short).
uint32_t Q7Code_HeaderWord(const Q7CodeImage* image, uint32_t header_offset);

// ---- application information -------------------------------------------------------------
// The name (NUL-terminated within its 16-byte field, at most 15 characters) copied to out,
// which must hold 16 bytes; "" when absent.
void Q7Code_GetAppName(const Q7CodeImage* image, char out[16]);
uint32_t Q7Code_GetBuildStamp(const Q7CodeImage* image);
uint32_t Q7Code_GetCodeId(const Q7CodeImage* image);
uint32_t Q7Code_GetPeriod(const Q7CodeImage* image);       // microseconds, 0 = none
uint32_t Q7Code_GetImageSize(const Q7CodeImage* image);    // the size field
uint32_t Q7Code_GetCodeCrc(const Q7CodeImage* image);      // last four bytes
uint16_t Q7Code_GetStartStopped(const Q7CodeImage* image);
uint16_t Q7Code_GetVersion(const Q7CodeImage* image);
uint32_t Q7Code_GetCodeStamp1(const Q7CodeImage* image);
uint32_t Q7Code_GetCodeStamp2(const Q7CodeImage* image);
uint32_t Q7Code_GetCodeStamp(const Q7CodeImage* image);    // header word 60
const uint8_t* Q7Code_GetIoConfig(const Q7CodeImage* image);  // null when absent
uint32_t Q7Code_GetIoConfigOffset(const Q7CodeImage* image);

// ---- C functions, classes, instances ------------------------------------------------------
uint32_t Q7Code_GetCFuncCapacity(const Q7CodeImage* image);  // highest number + 1
uint32_t Q7Code_GetCFuncCount(const Q7CodeImage* image);     // records that lie in the image
// Name of C-function record i (1-based), NUL-terminated within its 16-byte field; null when
// i is 0 or beyond the records.
const char* Q7Code_GetCFuncName(const Q7CodeImage* image, uint32_t i);

uint32_t Q7Code_GetClassCount(const Q7CodeImage* image);
// Class record i (1-based): name (NUL-terminated within 16 bytes), number, required flag.
// Returns false when i is 0 or beyond the records.
bool Q7Code_GetClass(const Q7CodeImage* image, uint32_t i, const char** name, uint16_t* number,
                     uint16_t* required);
// First class record with that number, 0 when none.
uint32_t Q7Code_FindClassByNumber(const Q7CodeImage* image, uint16_t number);

// The class records ordered by number, built once where every instance looks up its class:
// a walk of the list per instance is too slow for tens of thousands of each.
struct Q7CodeClassIndex {
  uint64_t* keys;  // number << 32 | record, ascending; null: look-ups walk the list
  uint32_t count;
};
void Q7Code_IndexClasses(const Q7CodeImage* image, Q7CodeClassIndex* index);
void Q7Code_FreeClassIndex(Q7CodeClassIndex* index);
// The same answer as Q7Code_FindClassByNumber.
uint32_t Q7Code_FindClassIndexed(const Q7CodeImage* image, const Q7CodeClassIndex* index,
                                 uint16_t number);

uint32_t Q7Code_GetInstanceCapacity(const Q7CodeImage* image);  // highest instance + 1
uint16_t Q7Code_GetInstanceKept(const Q7CodeImage* image);
uint32_t Q7Code_GetInstanceMinData(const Q7CodeImage* image);
// Number of instance records before the one whose class number is 0 (and inside the image).
uint32_t Q7Code_GetInstanceCount(const Q7CodeImage* image);
// Instance record i (1-based). False when it is the end mark or outside the image; walk
// i = 1, 2, ... and stop at the first false.
bool Q7Code_GetInstance(const Q7CodeImage* image, uint32_t i, uint16_t* builtin,
                        uint16_t* class_number, uint32_t* parameter);

// ---- counts -------------------------------------------------------------------------------
// Counts of one group; false (zeros) for a bad group or absent section.
bool Q7Code_GetCounts(const Q7CodeImage* image, Q7CodeGroup group, Q7CodeCounts* out);
uint32_t Q7Code_GetTimerCapacity(const Q7CodeImage* image);   // highest timer index + 1
uint32_t Q7Code_GetStepCapacity(const Q7CodeImage* image);    // highest SFC step + 1
uint32_t Q7Code_GetTransCapacity(const Q7CodeImage* image);   // highest transition + 1
uint32_t Q7Code_GetStringBufMin(const Q7CodeImage* image);    // count offset 92
// Sum over the string-capacity list of (capacity + 3), in 64 bits.
uint64_t Q7Code_GetStringBufSum(const Q7CodeImage* image);
// The error of a failed count check of a group: 9, 10, 11, 19, 13, 20.
int Q7Code_CountError(Q7CodeGroup group);
// Count check of one group against the table capacity of the database (0 or its error).
int Q7Code_CheckCount(const Q7CodeImage* image, Q7CodeGroup group, uint32_t table_capacity);

// ---- initial values -----------------------------------------------------------------------
uint32_t Q7Code_GetFurtherBlockOffset(const Q7CodeImage* image);  // initial-value +28
uint32_t Q7Code_GetOptions(const Q7CodeImage* image);             // initial-value +40

// ---- extension directory ------------------------------------------------------------------
uint32_t Q7Code_GetDirCount(const Q7CodeImage* image);
// Word k when N reaches `threshold` and the word lies inside the image; else 0.
uint32_t Q7Code_GetDirWord(const Q7CodeImage* image, uint32_t k, uint32_t threshold);
uint32_t Q7Code_GetCheckValue(const Q7CodeImage* image);          // word 1
const uint8_t* Q7Code_GetModbusConfig(const Q7CodeImage* image);  // word 2
const uint8_t* Q7Code_GetPublicList(const Q7CodeImage* image);    // word 4
// External links (word 5) and variables (word 6): 1 only when both are present.
int Q7Code_GetExtLinks(const Q7CodeImage* image, const uint8_t** links, const uint8_t** vars);
const uint8_t* Q7Code_GetResource(const Q7CodeImage* image);      // word 10
const uint8_t* Q7Code_GetValueTables(const Q7CodeImage* image);   // word 13
const uint8_t* Q7Code_GetLogLists(const Q7CodeImage* image);      // word 14
// Entry n (1-based) of the string tables (word 15) / time profiles (word 16); null when n is
// 0, beyond the count, or the section or entry lies outside the image.
const uint8_t* Q7Code_GetStringTable(const Q7CodeImage* image, uint32_t n);
const uint8_t* Q7Code_GetProfileTable(const Q7CodeImage* image, uint32_t n);
uint32_t Q7Code_GetStringTableCount(const Q7CodeImage* image);
// Directory word 12 bit 0 clear (or N below 10): option 0x0004.
bool Q7Code_GetFlag12Clear(const Q7CodeImage* image);
int32_t Q7Code_GetHeapSize(const Q7CodeImage* image);      // word 18, 0 when absent
uint32_t Q7Code_GetMinPrograms(const Q7CodeImage* image);  // word 19, 0 when absent
uint32_t Q7Code_GetFlags21(const Q7CodeImage* image);      // bit 0 (N >= 19), bit 1 (N >= 20)

// Raw data segment (word 9).
uint32_t Q7Code_GetRawSize(const Q7CodeImage* image);   // 0 when absent
uint32_t Q7Code_GetRawKept(const Q7CodeImage* image);   // 0 when absent
bool Q7Code_HasRawSegment(const Q7CodeImage* image);

// ---- task lists ---------------------------------------------------------------------------
// Number of records of the task-list chain, counted up to 9 (a ninth record is already one
// too many); the name and program list offsets of record i (0-based).
uint32_t Q7Code_GetTaskCount(const Q7CodeImage* image);
bool Q7Code_GetTask(const Q7CodeImage* image, uint32_t i, uint32_t* name_offset,
                    uint32_t* programs_offset);

// ---- programs -----------------------------------------------------------------------------
// Capacity: highest program number + 1, raised to directory word 19 when larger (64-bit so
// that an outsized word cannot wrap).
uint64_t Q7Code_GetProgramCapacity(const Q7CodeImage* image);
uint16_t Q7Code_GetCallDepth(const Q7CodeImage* image);  // 0 in the image gives 16
uint32_t Q7Code_GetProgramRecordCount(const Q7CodeImage* image);  // records before code 0
uint32_t Q7Code_GetCyclicProgramCount(const Q7CodeImage* image);  // kind-0 records
// Program record i (1-based, at most Q7Code_GetProgramRecordCount); false at the end mark.
bool Q7Code_GetProgram(const Q7CodeImage* image, uint32_t i, Q7CodeProgram* out);
