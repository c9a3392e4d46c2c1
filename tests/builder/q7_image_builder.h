// Test image builder: composes code images the way the workstation's compiler lays them out,
// so that a test reads like a description of the application it needs:
//
//   Q7ImageBuilder b;
//   b.app("DEMO", 3).period_ms(100);
//   Q7Var count = b.var_dint("COUNT", 5);
//   Q7Var msg = b.var_string("MSG", 20, "hello");
//   b.program("MAIN", words);               // VM code words (see tests/asm for an assembler)
//   b.task("", {1});                        // the cyclic task list runs program 1
//   std::vector<uint8_t> img = b.build();
//
// Defaults give the smallest valid image: format 1, signature "Q7RTI" / "1.00", the size field
// equal to the image's size, the highest TIME index 1 when there are no TIME variables, no
// optional section. Every field can be set to any value, and the q7img:: helpers damage a
// built image on purpose (truncate it, overwrite a header word, point a section past the end).
//
// Nothing here depends on the kernel: the builder is a second, independent reading of the
// image format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Type codes of variables, as the instructions and the database use them.
enum Q7BType : uint8_t {
  Q7BT_BOOL = 1, Q7BT_DINT = 2, Q7BT_REAL = 3, Q7BT_TIME = 4, Q7BT_STRING = 5,
  Q7BT_SINT = 10, Q7BT_INT = 11, Q7BT_LINT = 12, Q7BT_LREAL = 13, Q7BT_USINT = 14,
  Q7BT_UINT = 15, Q7BT_UDINT = 16, Q7BT_ULINT = 17
};

// Variable groups of the count and initial-value sections; every group numbers its
// variables from 1 on its own.
enum class Q7Group : int { Var8 = 0, Var16 = 1, Var32 = 2, Var64 = 3, Time = 4, String = 5 };
constexpr int kQ7GroupCount = 6;

// The group a type code belongs to.
Q7Group Q7Builder_GroupOf(uint8_t type);

// A variable of the built application: its type code and its index within its group.
struct Q7Var {
  uint8_t type = 0;
  uint16_t index = 0;
  operator uint16_t() const { return index; }
};

// One record of the I/O configuration chain, as the compiler writes it: the size is the
// record's own (16 + 4 per parameter) unless `size` says otherwise.
struct Q7IoRecord {
  int32_t type = 0;
  uint16_t device = 0;
  uint16_t first = 0;  // index of the first channel variable
  uint16_t count = 0;
  uint16_t optional = 0;
  std::vector<int32_t> params = {};
  uint16_t kind = 6;
  int size = -1;
};
// The chain of the records, ended by a size of 0 (for io_config).
std::vector<uint8_t> Q7Builder_IoChain(const std::vector<Q7IoRecord>& records);

// Header words of the image, by their byte offset in the header.
enum class Q7Hdr : uint32_t {
  Format = 0, Signature = 4, AppInfo = 8, CFuncs = 12, Classes = 16, Tasks = 20,
  Instances = 28, Counts = 32, Initial = 36, Directory = 40, IoConfig = 44, ProgHeader = 48,
  ProgTable = 56, CodeStamp = 60
};

// Byte offsets of the application-information fields.
enum class Q7AppField : uint32_t {
  Name = 0, BuildStamp = 16, CodeId = 20, Period = 24, Size = 28, StartStopped = 32,
  Version = 34, CodeStamp1 = 36, CodeStamp2 = 40
};

// Extension-directory words with a name.
enum Q7DirWord : uint32_t {
  Q7DW_CHECK_VALUE = 1, Q7DW_MODBUS = 2, Q7DW_PUBLIC = 4, Q7DW_EXT_LINKS = 5, Q7DW_EXT_VARS = 6,
  Q7DW_RAW = 9, Q7DW_RESOURCE = 10, Q7DW_FLAGS12 = 12, Q7DW_VALUE_TABLES = 13,
  Q7DW_LOG_LISTS = 14, Q7DW_STRING_TABLES = 15, Q7DW_PROFILES = 16, Q7DW_HEAP = 18,
  Q7DW_MIN_PROGRAMS = 19, Q7DW_FLAGS21 = 21
};

class Q7ImageBuilder {
 public:
  Q7ImageBuilder();

  // ---- application information -------------------------------------------------------
  Q7ImageBuilder& app(const std::string& name, uint16_t version = 1);
  Q7ImageBuilder& period_ms(uint32_t ms) { period_us_ = ms * 1000u; return *this; }
  Q7ImageBuilder& period_us(uint32_t us) { period_us_ = us; return *this; }
  Q7ImageBuilder& build_stamp(uint32_t v) { build_stamp_ = v; return *this; }
  Q7ImageBuilder& code_id(uint32_t v) { code_id_ = v; return *this; }
  Q7ImageBuilder& start_stopped(uint16_t v = 1) { start_stopped_ = v; return *this; }
  // First and second code stamps (default non-zero: an on-line change refuses a first stamp
  // of 0).
  Q7ImageBuilder& code_stamps(uint32_t first, uint32_t second);
  Q7ImageBuilder& code_stamp(uint32_t v) { code_stamp_ = v; return *this; }  // header word 60

  // ---- format fields (valid by default; set to build a wrong one) ---------------------
  Q7ImageBuilder& format_word(uint32_t v) { format_ = v; return *this; }
  Q7ImageBuilder& signature(const std::string& text) { sig_text_ = text; return *this; }
  Q7ImageBuilder& signature_version(const std::string& text) { sig_version_ = text; return *this; }
  // Size field of the application information; by default the image's real size.
  Q7ImageBuilder& size_field(uint32_t v) { size_field_ = v; return *this; }
  // The last four bytes; by default the CRC-16/MODBUS of every byte before them.
  Q7ImageBuilder& code_crc(uint32_t v) { crc_ = v; return *this; }

  // ---- variables (with an initial value when one is given) ----------------------------
  Q7Var var_bool(const std::string& name);
  Q7Var var_bool(const std::string& name, bool init);
  Q7Var var_sint(const std::string& name);
  Q7Var var_sint(const std::string& name, int8_t init);
  Q7Var var_usint(const std::string& name);
  Q7Var var_usint(const std::string& name, uint8_t init);
  Q7Var var_int(const std::string& name);
  Q7Var var_int(const std::string& name, int16_t init);
  Q7Var var_uint(const std::string& name);
  Q7Var var_uint(const std::string& name, uint16_t init);
  Q7Var var_dint(const std::string& name);
  Q7Var var_dint(const std::string& name, int32_t init);
  Q7Var var_udint(const std::string& name);
  Q7Var var_udint(const std::string& name, uint32_t init);
  Q7Var var_real(const std::string& name);
  Q7Var var_real(const std::string& name, float init);
  Q7Var var_lint(const std::string& name);
  Q7Var var_lint(const std::string& name, int64_t init);
  Q7Var var_ulint(const std::string& name);
  Q7Var var_ulint(const std::string& name, uint64_t init);
  Q7Var var_lreal(const std::string& name);
  Q7Var var_lreal(const std::string& name, double init);
  Q7Var var_time(const std::string& name);
  Q7Var var_time(const std::string& name, uint32_t init_ms);
  // A STRING of `capacity` characters (1..255: a capacity of 0 would end the capacity list).
  Q7Var var_string(const std::string& name, uint8_t capacity);
  Q7Var var_string(const std::string& name, uint8_t capacity, const std::string& init);
  // Any type by code; `bits` is the initial value's bit pattern (REAL/LREAL as IEEE bits).
  Q7Var var(const std::string& name, uint8_t type, std::optional<uint64_t> bits = std::nullopt);

  // Looks a variable up by name (type 0 and index 0 when unknown).
  Q7Var operator[](const std::string& name) const;
  // Every named variable, program, task, C function, class and instance number, for the
  // assembler's name table.
  std::map<std::string, int64_t> names() const;

  // An initial-value record for an index without declaring a variable (for a damaged image
  // or a record above the used count); bits as for var().
  Q7ImageBuilder& initial_value(Q7Group group, uint16_t index, uint64_t bits);
  Q7ImageBuilder& initial_string(uint16_t index, const std::string& value);

  // ---- count section (defaults follow from the variables) -----------------------------
  // Highest index (table capacity - 1); default: the highest declared index (TIME: one more,
  // and at least 1, since the highest used TIME index must lie below it).
  Q7ImageBuilder& highest(Q7Group g, uint16_t v);
  Q7ImageBuilder& highest_used(Q7Group g, uint16_t v);  // default: highest declared index
  // Highest kept index: variables up to it exist (an on-line change clears and initialises
  // the ones from the running table's first new index up to it). Default: the highest used.
  Q7ImageBuilder& highest_kept(Q7Group g, uint16_t v);
  Q7ImageBuilder& highest_timer(uint16_t v) { timers_ = v; return *this; }
  Q7ImageBuilder& highest_step(uint16_t v) { steps_ = v; return *this; }
  Q7ImageBuilder& highest_transition(uint16_t v) { transitions_ = v; return *this; }
  Q7ImageBuilder& string_buffer_min(uint32_t bytes) { strbuf_min_ = bytes; return *this; }
  // Extra entries at the end of the string-capacity list (capacities of undeclared STRINGs;
  // a 0 ends the list early).
  Q7ImageBuilder& extra_string_capacity(uint8_t cap);

  // ---- initial-value section extras ---------------------------------------------------
  Q7ImageBuilder& further_block(std::vector<uint8_t> bytes);  // initial-value +28
  Q7ImageBuilder& options(uint32_t word) { options_ = word; return *this; }  // initial +40

  // ---- C functions, classes, instances ------------------------------------------------
  // Appends a C-function record; returns its number (1-based, in record order).
  uint16_t cfunc(const std::string& name);
  Q7ImageBuilder& highest_cfunc(uint16_t v) { cfunc_highest_ = v; return *this; }
  // Appends a class record; returns its position (1-based). `number` is what instances use.
  uint16_t block_class(const std::string& name, uint16_t number, bool required = true);
  // Appends an instance of class `class_number`; returns the instance number (1-based).
  // `builtin` marks one of the kernel's own blocks (then the number is its class id).
  uint16_t instance(uint16_t class_number, uint32_t parameter = 0, bool builtin = false,
                    const std::string& name = "");
  // An instance of one of the kernel's built-in blocks ("TON", "R_TRIG", ...): the class
  // record (number = the block's class id) is added on first use, the instance record carries
  // the built-in flag. Returns the instance number, 0 for an unknown block name.
  uint16_t builtin(const std::string& block, const std::string& name = "", uint32_t parameter = 0);
  // An instance of a block class found by name (maker's or user-library blocks): the class
  // record is added on first use with the next free class number from 100 on.
  uint16_t block(const std::string& cls, const std::string& name = "", uint32_t parameter = 0,
                 bool required = true);
  Q7ImageBuilder& highest_instance(uint16_t v) { inst_highest_ = v; return *this; }
  // Default: the number of instances.
  Q7ImageBuilder& highest_kept_instance(uint16_t v) { inst_kept_ = v; return *this; }
  Q7ImageBuilder& instance_data_min(uint32_t bytes) { inst_min_ = bytes; return *this; }

  // ---- programs and task lists --------------------------------------------------------
  // Appends a program of VM code words; returns its number (1-based). Kind 0 is a cyclic
  // program with a call-stack slice of its own.
  uint16_t program(const std::string& name, std::vector<uint16_t> words, uint16_t kind = 0);
  // A program whose code is given as bytes (odd sizes, damaged code).
  uint16_t program_bytes(const std::string& name, std::vector<uint8_t> code, uint16_t kind = 0);
  Q7ImageBuilder& highest_program(uint16_t v) { prog_highest_ = v; return *this; }
  Q7ImageBuilder& call_depth(uint16_t v) { call_depth_ = v; return *this; }  // 0 means 16
  // Appends a task list (the first one is the cyclic list; "@@B" and "@@E" run at the first
  // cycle and at the stop). Returns its number (0-based).
  int task(const std::string& name, std::vector<uint16_t> programs);
  // Without task lists the header word is 0 (absent); this writes an empty chain instead.
  Q7ImageBuilder& empty_task_chain() { empty_tasks_ = true; return *this; }

  // ---- I/O configuration --------------------------------------------------------------
  Q7ImageBuilder& io_config(std::vector<uint8_t> bytes);

  // ---- extension directory ------------------------------------------------------------
  // A raw directory word (a value, or an offset the test computes itself).
  Q7ImageBuilder& dir_value(uint32_t k, uint32_t value);
  // A section placed in the image whose offset becomes directory word k.
  Q7ImageBuilder& dir_section(uint32_t k, std::vector<uint8_t> bytes);
  // A counted table (words 13, 15, 16): +2 count, then the offsets of the entries.
  Q7ImageBuilder& dir_counted(uint32_t k, std::vector<std::vector<uint8_t>> entries);
  // The directory's count N; by default the highest word set (no directory when none is).
  Q7ImageBuilder& dir_count(uint32_t n) { dir_count_ = n; return *this; }

  Q7ImageBuilder& check_value(uint32_t v) { return dir_value(Q7DW_CHECK_VALUE, v); }
  Q7ImageBuilder& modbus(std::vector<uint8_t> s) { return dir_section(Q7DW_MODBUS, std::move(s)); }
  Q7ImageBuilder& public_list(std::vector<uint8_t> s) { return dir_section(Q7DW_PUBLIC, std::move(s)); }
  Q7ImageBuilder& ext_links(std::vector<uint8_t> links, std::vector<uint8_t> vars);
  Q7ImageBuilder& resource(std::vector<uint8_t> s) { return dir_section(Q7DW_RESOURCE, std::move(s)); }
  Q7ImageBuilder& flags12(uint32_t v) { return dir_value(Q7DW_FLAGS12, v); }
  Q7ImageBuilder& value_tables(std::vector<std::vector<uint8_t>> t) { return dir_counted(Q7DW_VALUE_TABLES, std::move(t)); }
  Q7ImageBuilder& log_lists(std::vector<uint8_t> s) { return dir_section(Q7DW_LOG_LISTS, std::move(s)); }
  Q7ImageBuilder& string_tables(std::vector<std::vector<uint8_t>> t) { return dir_counted(Q7DW_STRING_TABLES, std::move(t)); }
  Q7ImageBuilder& profiles(std::vector<std::vector<uint8_t>> t) { return dir_counted(Q7DW_PROFILES, std::move(t)); }
  // Heap size: 0 none, above 0 a fixed heap of that many bytes, below 0 a dynamic heap.
  Q7ImageBuilder& ext_heap(int32_t size) { return dir_value(Q7DW_HEAP, uint32_t(size)); }
  Q7ImageBuilder& min_programs(uint32_t n) { return dir_value(Q7DW_MIN_PROGRAMS, n); }
  Q7ImageBuilder& flags21(uint32_t v) { return dir_value(Q7DW_FLAGS21, v); }

  // ---- raw data segment (directory word 9) --------------------------------------------
  // A raw data area of `size` bytes; `kept` is the initialised boundary.
  Q7ImageBuilder& raw(uint32_t size, uint32_t kept = 0);
  // An initial-data record: bytes copied to `offset` of the area (1..255 bytes).
  Q7ImageBuilder& raw_init(uint32_t offset, std::vector<uint8_t> bytes);
  // A variable of any type that lives at `offset` of the raw area: with a raw area every
  // typed index names a 32-bit variable holding the offset, so this declares that 32-bit
  // variable (initial value = offset) and hands back the type with its index.
  Q7Var raw_var(const std::string& name, uint8_t type, uint32_t offset);

  // ---- on-line change ----------------------------------------------------------------
  // Spare room: every default highest index (variable groups, instances, C functions,
  // programs) lies n above what is declared, so that a later version can add behind. Room
  // for the data of new strings and instances comes from string_buffer_min() and
  // instance_data_min(), which the running database keeps.
  Q7ImageBuilder& room(uint16_t n) { room_ = n; return *this; }
  // The starting point of an update image: a copy whose highest indexes are fixed at this
  // image's values (the compiler keeps every table's capacity for an on-line change), with
  // the same name and code stamps. Add variables, instances and programs to it behind the
  // existing ones.
  Q7ImageBuilder next_version() const;

  // ---- result -------------------------------------------------------------------------
  std::vector<uint8_t> build() const;

  // Where the last build() put things (0 when absent), for damage at a precise place.
  uint32_t where(Q7Hdr section) const;
  uint32_t value_list(Q7Group g) const { return layout_.lists[int(g)]; }
  uint32_t capacity_list() const { return layout_.caplist; }
  uint32_t program_code(uint16_t number) const;  // offset of program `number`'s code
  uint32_t raw_segment() const { return layout_.raw; }
  uint32_t dir_word_offset(uint32_t k) const;    // byte offset of directory word k

  // Number of a program, task, instance by name (0 / -1 when unknown).
  uint16_t program_number(const std::string& name) const;

 private:
  struct Value { uint16_t index; uint64_t bits; };
  struct StrValue { uint16_t index; std::string text; };
  struct Named { std::string name; uint16_t number; bool required; };
  struct Inst { uint16_t builtin; uint16_t cls; uint32_t param; std::string name; };
  struct Prog { std::string name; std::vector<uint8_t> code; uint16_t kind; };
  struct Task { std::string name; std::vector<uint16_t> programs; };
  struct DirEntry { bool section; uint32_t value; std::vector<uint8_t> bytes;
                    bool counted; std::vector<std::vector<uint8_t>> entries; };
  struct RawRec { uint32_t offset; std::vector<uint8_t> bytes; };
  struct Layout {
    uint32_t header[16] = {};
    uint32_t lists[kQ7GroupCount] = {};
    uint32_t caplist = 0;
    std::vector<uint32_t> code;
    uint32_t raw = 0;
    uint32_t directory = 0;
  };

  // The count-section values of a group as build() writes them.
  uint16_t highestOf(int g) const;
  uint16_t usedOf(int g) const;

  Q7Var add(const std::string& name, uint8_t type, std::optional<uint64_t> bits,
            std::optional<std::string> text, uint8_t capacity);

  std::string name_ = "APP";
  uint16_t version_ = 1;
  uint32_t period_us_ = 0, build_stamp_ = 0, code_id_ = 0;
  uint16_t start_stopped_ = 0;
  uint32_t stamp1_ = 0x51A70001u, stamp2_ = 0x51A70002u, code_stamp_ = 0;
  uint32_t format_ = 1;
  std::string sig_text_ = "Q7RTI", sig_version_ = "1.00";
  std::optional<uint32_t> size_field_, crc_;

  std::map<std::string, Q7Var> vars_;
  uint16_t declared_[kQ7GroupCount] = {};
  std::optional<uint16_t> highest_[kQ7GroupCount], used_[kQ7GroupCount];
  std::optional<uint16_t> kept_[kQ7GroupCount];
  std::vector<Value> values_[kQ7GroupCount];
  std::vector<StrValue> strings_;
  std::vector<uint8_t> capacities_;
  uint16_t timers_ = 0, steps_ = 0, transitions_ = 0;
  uint32_t strbuf_min_ = 0;
  std::vector<uint8_t> further_;
  uint32_t options_ = 0;

  std::vector<Named> cfuncs_, classes_;
  std::optional<uint16_t> cfunc_highest_, inst_highest_, prog_highest_;
  std::vector<Inst> insts_;
  std::optional<uint16_t> inst_kept_;
  uint16_t room_ = 0;
  uint32_t inst_min_ = 0;
  std::vector<Prog> progs_;
  uint16_t call_depth_ = 0;
  std::vector<Task> tasks_;
  bool empty_tasks_ = false;
  std::vector<uint8_t> io_;
  std::map<uint32_t, DirEntry> dir_;
  std::optional<uint32_t> dir_count_;
  bool has_raw_ = false;
  uint32_t raw_size_ = 0, raw_kept_ = 0;
  std::vector<RawRec> raw_recs_;

  mutable Layout layout_;
};

// Class id of a built-in block by name, 0 when the name is not one of them.
uint16_t Q7Builder_BuiltinClassId(const std::string& block);

// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF), the builder's default code CRC.
uint16_t Q7Builder_Crc16(const uint8_t* data, size_t n);

// Helpers on built images: reading, damaging and writing them.
namespace q7img {

uint16_t peek16(const std::vector<uint8_t>& img, uint64_t off);
uint32_t peek32(const std::vector<uint8_t>& img, uint64_t off);
void poke8(std::vector<uint8_t>& img, uint64_t off, uint8_t v);
void poke16(std::vector<uint8_t>& img, uint64_t off, uint16_t v);
void poke32(std::vector<uint8_t>& img, uint64_t off, uint32_t v);

uint32_t header(const std::vector<uint8_t>& img, Q7Hdr field);
void set_header(std::vector<uint8_t>& img, Q7Hdr field, uint32_t v);
// Offset of an application-information field (through the header).
uint32_t app_field(const std::vector<uint8_t>& img, Q7AppField f);

// Directory word k of a built image (0 without a directory) and its overwrite (nothing when
// the word lies outside the image).
uint32_t dir_word(const std::vector<uint8_t>& img, uint32_t k);
void set_dir_word(std::vector<uint8_t>& img, uint32_t k, uint32_t v);

// Cuts the image to n bytes (nothing else changes: the size field stays).
void truncate(std::vector<uint8_t>& img, size_t n);
// Sets the size field only.
void set_size_field(std::vector<uint8_t>& img, uint32_t v);
// Cuts the image to n bytes and sets its size field to n, so that only the sections that
// no longer fit are wrong.
void cut_consistently(std::vector<uint8_t>& img, size_t n);
void set_format(std::vector<uint8_t>& img, uint32_t word);
// Overwrites the signature text / version text (NUL-padded within their 16-byte fields;
// a text of 16 characters or more leaves no NUL).
void set_signature(std::vector<uint8_t>& img, const std::string& text);
void set_version(std::vector<uint8_t>& img, const std::string& text);
// Points a header section at the image's end plus `beyond` bytes.
void offset_past_end(std::vector<uint8_t>& img, Q7Hdr section, uint32_t beyond = 0);

// Writes the image to a controller path ("\System_Disk\Trelvane\q7.cod") below `root`,
// creating the folders; true on success.
bool write_to(const std::string& root, const std::string& controller_path,
              const std::vector<uint8_t>& img);

}  // namespace q7img
