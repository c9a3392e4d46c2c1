// Block class registry: resolution by name and by class id, missing classes and functions,
// the command sequences of the lifecycle as a recording handler sees them, the stand-by
// handlers, and data that never leaves tables 14 and 15.
#include <gtest/gtest.h>

#include <cstring>

#include "core/vm/q7_blocks.h"
#include "core/vm/q7_exec.h"
#include "core/vm/q7_str.h"
#include "tests/vm_exec/exec_fixture.h"
#include "tests/support/builtin_standins.h"

namespace {

using Log = std::vector<std::string>;

uint32_t builtin_index(const char* name) {
  for (int i = 0; i < Q7FB_BUILTIN_COUNT; ++i)
    if (std::strcmp(Q7Fb_BuiltinInfo(i)->name, name) == 0) return uint32_t(i);
  return 0xFFFF;
}

// RECA (class data 5 -> 8, instance data 3 -> 8, wants background) and RECB (no class data,
// 16 bytes of instance data) from the maker's table; instances RECA, RECB, RECA.
Q7ImageBuilder two_classes() {
  Q7ImageBuilder b;
  b.app("BLOCKS");
  b.block_class("RECA", 100);
  b.block_class("RECB", 101);
  b.instance(100);
  b.instance(101);
  b.instance(100);
  return b;
}

TEST(Blocks, HandlerTableNumbersAreStableAndChecked) {
  Q7FbHandler h = RecHandler(4);
  uint32_t n = Q7Fb_HandlerNumber(h);
  ASSERT_NE(n, 0u);
  EXPECT_EQ(Q7Fb_HandlerNumber(h), n);
  EXPECT_EQ(Q7Fb_HandlerByNumber(n), h);
  EXPECT_EQ(Q7Fb_HandlerNumber(nullptr), 0u);
  EXPECT_EQ(Q7Fb_HandlerByNumber(0), nullptr);
  EXPECT_EQ(Q7Fb_HandlerByNumber(Q7FB_HANDLER_CAPACITY + 1), nullptr);
  EXPECT_EQ(Q7Fb_HandlerByNumber(0xFFFFFFFFu), nullptr);
}

TEST(Blocks, BuiltinsRegisterFirstInTheirOrderWithRoundedSizes) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  SourceGuard src({{"RECA", RecHandler(0)}}, {{"RECU", RecHandler(3)}});
  ExecApp app(two_classes());
  ASSERT_EQ(app.rc(), 0);
  ASSERT_EQ(app.table(Q7TB_FBCLASSES).used, Q7FB_BUILTIN_COUNT + 2);
  EXPECT_STREQ(Q7Fb_GetClass(app.db(), 0)->name, "R_TRIG");
  EXPECT_STREQ(Q7Fb_GetClass(app.db(), 53)->name, "MBSLAVETCP");
  EXPECT_STREQ(Q7Fb_GetClass(app.db(), 54)->name, "RECA");
  EXPECT_STREQ(Q7Fb_GetClass(app.db(), 55)->name, "RECU");
  const Q7FbClass* ton = Q7Fb_GetClass(app.db(), builtin_index("TON"));
  EXPECT_EQ(ton->instance_size, 16u);  // 12 rounded up to 8
  EXPECT_EQ(ton->flags, 1);
  EXPECT_EQ(Q7Fb_GetClass(app.db(), 53)->instance_size, 68656u);
  const Q7FbClass* reca = Q7Fb_GetClass(app.db(), 54);
  EXPECT_EQ(reca->class_size, 8u);
  EXPECT_EQ(reca->instance_size, 8u);
  EXPECT_EQ(reca->number, 100);
  EXPECT_EQ(Q7Fb_GetClass(app.db(), 55)->number, 0);  // registered, not used
  // Class data: RECA's 8 bytes are the whole of table 14.
  EXPECT_EQ(app.table(Q7TB_CLASSDATA).byte_size, 8u);
  EXPECT_EQ(reca->class_data, app.table(Q7TB_CLASSDATA).buffer);

  // The test's stand-in built-ins answer the registry from the table.
  Q7FbHandler serio_b = Q7Fb_HandlerByNumber(Q7Fb_GetClass(app.db(), builtin_index("SERIO_B"))->handler);
  EXPECT_EQ(serio_b(Q7FB_CLASS_ID, nullptr, nullptr, nullptr, nullptr, nullptr), 55u);
  EXPECT_EQ(serio_b(Q7FB_CHECK_ARGS, nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
  Q7FbHandler ton_h = Q7Fb_HandlerByNumber(ton->handler);
  EXPECT_EQ(ton_h(Q7FB_CHECK_ARGS, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(ton_h(Q7FB_CLASS_ID, nullptr, nullptr, nullptr, nullptr, nullptr), 9u);
}

// A built-in class is served by the first installed owner that answers its class id; one
// that no owner serves has no handler and is not registered (the product carries no
// stand-in for it).
uint32_t ton_owner(int command, Q7Database*, void*, void*, const uint16_t*, const uint16_t*) {
  return command == Q7FB_CLASS_ID ? 9u : command == Q7FB_INSTANCE_SIZE ? 12u : 0u;
}
Q7FbHandler std_owner(uint16_t id) { return id == 9 ? ton_owner : nullptr; }
Q7FbHandler no_owner(uint16_t) { return nullptr; }

// The registered class of that name, or null.
const Q7FbClass* class_named(Q7Database* db, const char* name) {
  for (uint32_t i = 0; const Q7FbClass* c = Q7Fb_GetClass(db, i); ++i)
    if (std::strncmp(c->name, name, sizeof c->name) == 0) return c;
  return nullptr;
}

TEST(Blocks, InstalledOwnersServeTheirBuiltinClasses) {
  Q7Fb_SetBuiltinOwners(std_owner, no_owner);
  {
    ExecApp app(two_classes());
    ASSERT_EQ(app.rc(), 0);
    const Q7FbClass* ton = class_named(app.db(), "TON");
    ASSERT_NE(ton, nullptr);
    EXPECT_EQ(Q7Fb_HandlerByNumber(ton->handler), &ton_owner);
    EXPECT_EQ(class_named(app.db(), "TOF"), nullptr);
  }
  Q7Fb_SetBuiltinOwners(nullptr, nullptr);
  ExecApp app(two_classes());
  ASSERT_EQ(app.rc(), 0);
  EXPECT_EQ(class_named(app.db(), "TON"), nullptr);
  EXPECT_EQ(app.table(Q7TB_FBCLASSES).used, 0);
}

TEST(Blocks, ColdStartRunAndStopCommandSequences) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  SourceGuard src({{"RECA", RecHandler(0)}, {"RECB", RecHandler(1)}});
  ExecApp app(two_classes());
  ASSERT_EQ(app.rc(), 0);
  EXPECT_EQ(g_rec_log, (Log{"RECA:4", "RECB:4", "RECA:6@0", "RECA:11@0", "RECB:6@8",
                            "RECB:11@8", "RECA:6@24", "RECA:11@24"}));
  ASSERT_EQ(Q7Fb_InstanceCount(app.db()), 3u);
  EXPECT_EQ(Q7Fb_GetInstance(app.db(), 1)->flags, 1 | Q7FBI_BACKGROUND);
  EXPECT_EQ(Q7Fb_GetInstance(app.db(), 2)->flags, 1);
  EXPECT_EQ(Q7Fb_GetInstance(app.db(), 3)->flags, 1 | Q7FBI_BACKGROUND);
  EXPECT_EQ(Q7Fb_GetInstance(app.db(), 2)->class_index, Q7FB_BUILTIN_COUNT + 1);
  EXPECT_GE(app.table(Q7TB_INSTDATA).byte_size, 32u);

  g_rec_log.clear();
  Q7Fb_RunBackground(app.db());
  uint32_t answer = 7;
  EXPECT_EQ(Q7Fb_CallInstance(app.db(), 2, Q7FB_RUN, nullptr, nullptr, &answer), 1);
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(g_rec_log, (Log{"RECA:10@0", "RECA:10@24", "RECB:0@8"}));

  g_rec_log.clear();
  Q7Fb_Stop(app.db());
  EXPECT_EQ(g_rec_log, (Log{"RECA:7@0", "RECB:7@8", "RECA:7@24", "RECA:5", "RECB:5"}));
}

TEST(Blocks, WarmStartSendsHotRestartToOldInstancesAndInitToNewOnes) {
  SourceGuard src({{"RECA", RecHandler(0)}, {"RECB", RecHandler(1)}});
  Q7ImageBuilder b = two_classes();
  b.instance(101);  // instance 4 is new in the changed application
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  g_rec_log.clear();
  Q7Fb_StartWarm(app.image(), app.db(), 3);
  EXPECT_EQ(g_rec_log, (Log{"RECA:4", "RECB:4", "RECA:8@0", "RECB:8@8", "RECA:8@24",
                            "RECB:6@32"}));
  // Command 11 is asked only at a cold start; the instances that asked for background calls
  // then keep them across the restart.
  EXPECT_TRUE(Q7Fb_GetInstance(app.db(), 1)->flags & Q7FBI_BACKGROUND);
  EXPECT_TRUE(Q7Fb_GetInstance(app.db(), 3)->flags & Q7FBI_BACKGROUND);
  EXPECT_FALSE(Q7Fb_GetInstance(app.db(), 4)->flags & Q7FBI_BACKGROUND);
  EXPECT_TRUE(app.missing().empty());  // a relink lists nothing twice
}

TEST(Blocks, RelinkResolvesNamesAfresh) {
  Q7ImageBuilder b = two_classes();
  b.cfunc("RECFN");
  b.instance_data_min(64);  // room for the instances whose class appears later
  {
    // As many entries then as at the restart, under other names.
    SourceGuard src({{"RECA", RecHandler(0)}, {"OLDB", RecHandler(1)}, {"OLDFN", RecHandler(2)}});
    ExecApp app(b);
    ASSERT_EQ(app.rc(), 0);
    EXPECT_EQ(app.missing(), (std::vector<std::string>{"RECB", "RECFN"}));
    EXPECT_TRUE(app.st()->flags & Q7ST_MISSING);
    // The library that serves them is there at the restart.
    SourceGuard now({{"RECA", RecHandler(0)}, {"RECB", RecHandler(1)}, {"RECFN", RecHandler(2)}});
    Q7Fb_StartWarm(app.image(), app.db(), 3);
    EXPECT_TRUE(app.missing().empty());
    EXPECT_FALSE(app.st()->flags & Q7ST_MISSING);
    EXPECT_EQ(Q7Fb_GetCFunc(app.db(), 1)->resolved, 1);
  }
}

TEST(Blocks, ProgramCallsReachTheHandlersThroughTheRegistry) {
  SourceGuard src({{"RECA", RecHandler(0)}});
  Q7ImageBuilder b;
  b.block_class("RECA", 100);
  b.instance(100);
  b.cfunc("NOFUNC");
  Q7Var d = b.var_dint("D", 42);
  Q7Var r = b.var_dint("R", 77);
  b.program("MAIN", Asm(b, "CALL_FB 1, [D]\n CALL_CFUNC 1, [D, R], 2\n RET\n"));
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  app.st()->flags = uint16_t(app.st()->flags & ~Q7ST_MISSING);  // let it run regardless
  g_rec_log.clear();
  g_rec_arg0 = -1;
  Q7VM_RunAllPrograms(app.db());
  EXPECT_EQ(g_rec_log, (Log{"RECA:0@0"}));
  EXPECT_EQ(g_rec_arg0, d.index);
  EXPECT_EQ(app.dint(r), 0);  // the stand-by function wrote a zero DINT result
  EXPECT_EQ(app.dint(d), 42);
}

TEST(Blocks, CallOfABlockOrFunctionThatIsNotThereStopsWithError8) {
  SourceGuard src({{"RECA", RecHandler(0)}});
  for (const char* call : {"CALL_FB 9, [D]", "CALL_CFUNC 9, [D], 2", "CALL_FB 0, [D]"}) {
    SCOPED_TRACE(call);
    Q7ImageBuilder b;
    b.block_class("RECA", 100);
    b.instance(100);
    b.var_dint("D", 1);
    b.program("MAIN", Asm(b, std::string(call) + "\n RET\n"));
    ExecApp app(b);
    ASSERT_EQ(app.rc(), 0);
    g_rec_log.clear();
    Q7VM_RunAllPrograms(app.db());
    EXPECT_TRUE(g_rec_log.empty());
    EXPECT_EQ(app.st()->flags & Q7ST_RUNSTATE_MASK, Q7ST_STOPPED);
    auto errs = app.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].code, 8);
  }
}

TEST(Blocks, FirstSourceInEnumerationOrderWins) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  // TON exists as a built-in and in the maker's table; RECA in the maker's table and in a
  // user library.
  SourceGuard src({{"TON", RecHandler(4)}, {"RECA", RecHandler(0)}},
                  {{"RECA", RecHandler(3)}});
  Q7ImageBuilder b;
  b.block_class("TON", 9);
  b.block_class("RECA", 100);
  b.instance(9);
  b.instance(100);
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  EXPECT_EQ(Q7Fb_GetInstance(app.db(), 1)->class_index, builtin_index("TON"));
  EXPECT_EQ(Q7Fb_GetInstance(app.db(), 2)->class_index, Q7FB_BUILTIN_COUNT + 1);
  g_rec_log.clear();
  Q7Fb_CallInstance(app.db(), 1, Q7FB_RUN, nullptr, nullptr, nullptr);
  Q7Fb_CallInstance(app.db(), 2, Q7FB_RUN, nullptr, nullptr, nullptr);
  EXPECT_EQ(g_rec_log, (Log{"RECA:0@16"}));  // TON is the silent built-in
}

TEST(Blocks, InstanceDataSizedByBuiltinIdOrByClassName) {
  testfb::BuiltinStandins builtins;  // a registry of the built-in classes, no owner
  SourceGuard src({{"RECB", RecHandler(1)}});
  Q7FbEnumTarget t{};
  t.class_id = 9;  // TON
  EXPECT_EQ(Q7Fb_EnumClasses(Q7FBA_INSTANCE_DATA, &t, 1), 0);
  EXPECT_EQ(t.total, 16u);
  t = Q7FbEnumTarget{};
  t.class_id = 999;
  EXPECT_EQ(Q7Fb_EnumClasses(Q7FBA_INSTANCE_DATA, &t, 1), 1);
  EXPECT_EQ(t.total, 0u);
  // By name, built-ins are not searched.
  t = Q7FbEnumTarget{};
  t.class_id = -1;
  t.name = "TON";
  EXPECT_EQ(Q7Fb_EnumClasses(Q7FBA_INSTANCE_DATA, &t, 0), 1);
  t.name = "RECB";
  EXPECT_EQ(Q7Fb_EnumClasses(Q7FBA_INSTANCE_DATA, &t, 0), 0);
  EXPECT_EQ(t.total, 16u);

  // An application with a built-in TON instance (flagged by class id) and a RECB instance.
  Q7ImageBuilder b;
  b.block_class("TON", 9);
  b.block_class("RECB", 7);
  b.instance(9, 0x12345678, true);
  b.instance(7);
  uint64_t classes, cdata, idata;
  std::vector<uint8_t> img = b.build();
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  Q7Fb_LayoutSizes(&im, &classes, &cdata, &idata);
  EXPECT_EQ(classes, uint64_t(Q7FB_BUILTIN_COUNT + 1));
  EXPECT_EQ(cdata, 0u);
  EXPECT_EQ(idata, 32u);
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  const Q7FbInstance* ton = Q7Fb_GetInstance(app.db(), 1);
  EXPECT_EQ(ton->class_index, builtin_index("TON"));
  EXPECT_EQ(ton->parameter, 0x12345678u);
  EXPECT_EQ(Q7Fb_GetInstance(app.db(), 2)->instance_data - ton->instance_data, 16u);
}

TEST(Blocks, MissingClassIsListedAndStopsTheApplication) {
  SourceGuard src({{"RECA", RecHandler(0)}});
  Q7ImageBuilder b;
  b.block_class("RECA", 100);
  b.block_class("NOSUCH", 200, true);
  b.block_class("OPTIONAL", 201, false);
  b.instance(100);
  b.instance(200);
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  EXPECT_EQ(app.missing(), (std::vector<std::string>{"NOSUCH"}));
  EXPECT_TRUE(app.st()->flags & Q7ST_MISSING);
  const Q7FbInstance* e = Q7Fb_GetInstance(app.db(), 2);
  EXPECT_EQ(Q7Fb_HandlerByNumber(e->handler), &Q7Fb_MissingBlockHandler);
  EXPECT_EQ(e->class_index, 0);
  EXPECT_EQ(e->flags, 0);
  EXPECT_EQ(e->class_data, 0u);
  EXPECT_EQ(e->parameter, 0u);
  // It sits at the current position of table 15 and uses none of it.
  EXPECT_EQ(e->instance_data, Q7Fb_GetInstance(app.db(), 1)->instance_data + 8);
  // The stand-by block answers 0 to everything and receives no data.
  uint32_t answer = 1;
  EXPECT_EQ(Q7Fb_CallInstance(app.db(), 2, Q7FB_CHECK_ARGS, nullptr, nullptr, &answer), 1);
  EXPECT_EQ(answer, 0u);
}

TEST(Blocks, OptionalClassOrUnusedNumberDoesNotListButUnknownInstanceStops) {
  SourceGuard src({});
  Q7ImageBuilder b;
  b.block_class("OPTIONAL", 201, false);
  b.instance(77);  // no class record has number 77
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  EXPECT_TRUE(app.missing().empty());
  EXPECT_TRUE(app.st()->flags & Q7ST_MISSING);
}

TEST(Blocks, CFunctionsResolveInMakerAndUserTablesOnly) {
  SourceGuard src({{"RECFN", RecHandler(2)}}, {{"USERFN", RecHandler(3)}});
  Q7ImageBuilder b;
  uint16_t f1 = b.cfunc("RECFN");
  uint16_t f2 = b.cfunc("TON");     // named like a built-in block: not a function
  uint16_t f3 = b.cfunc("USERFN");
  uint16_t f4 = b.cfunc("NOFUNC");
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  struct Case { uint16_t n; const char* name; uint16_t resolved; };
  for (Case c : {Case{f1, "RECFN", 1}, Case{f2, "TON", 0}, Case{f3, "USERFN", 1},
                 Case{f4, "NOFUNC", 0}}) {
    const Q7CFunc* f = Q7Fb_GetCFunc(app.db(), c.n);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, c.name);
    EXPECT_EQ(f->resolved, c.resolved) << c.name;
    if (!c.resolved) {
      EXPECT_EQ(Q7Fb_HandlerByNumber(f->handler), &Q7Fb_MissingFunctionHandler);
    }
  }
  EXPECT_EQ(app.missing(), (std::vector<std::string>{"TON", "NOFUNC"}));
  EXPECT_TRUE(app.st()->flags & Q7ST_MISSING);
  g_rec_log.clear();
  EXPECT_EQ(Q7Fb_CallCFunc(app.db(), f1, Q7FB_RUN, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(g_rec_log, (Log{"RECFN:0"}));
  EXPECT_EQ(Q7Fb_CallCFunc(app.db(), 0, Q7FB_RUN, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Q7Fb_CallCFunc(app.db(), 999, Q7FB_RUN, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Q7Fb_CallInstance(app.db(), 1, Q7FB_RUN, nullptr, nullptr, nullptr), 0);
}

TEST(Blocks, MissingFunctionWritesAZeroResultByOutputType) {
  Q7ImageBuilder b;
  Q7Var x = b.var_bool("X", true);
  Q7Var d = b.var_dint("D", -5);
  Q7Var r = b.var_real("R", 2.5f);
  Q7Var t = b.var_time("T", 1234);
  Q7Var s = b.var_string("S", 10, "abc");
  Q7Var i = b.var_int("I", 7);
  Q7Var l = b.var_lint("L", -9);
  Q7Var lr = b.var_lreal("LR", 1.5);
  Q7Var u = b.var_udint("U", 99);
  ExecApp app(b);
  ASSERT_EQ(app.rc(), 0);
  auto bytes_of = [&](Q7Var v) {
    const uint8_t* p = static_cast<const uint8_t*>(Q7DB_GetVarPtr(app.db(), v.type, v.index));
    uint32_t n = v.type == Q7T_BOOL ? 1 : v.type == Q7T_INT ? 2 : (v.type == Q7T_LINT || v.type == Q7T_LREAL) ? 8 : 4;
    uint64_t out = 0;
    std::memcpy(&out, p, n);
    return out;
  };
  struct Case { Q7Var v; bool zeroed; };
  for (Case c : {Case{x, true}, Case{d, true}, Case{r, true}, Case{t, true}, Case{i, true},
                 Case{l, true}, Case{lr, true}, Case{u, false}, Case{s, true}}) {
    // CALL_CFUNC operands: number, count 2, an input, the result, the output-type word.
    uint16_t instr[] = {1, 2, d.index, c.v.index, c.v.type};
    EXPECT_EQ(Q7Fb_MissingFunctionHandler(Q7FB_RUN, app.db(), nullptr, nullptr, instr + 2, instr), 0u);
    if (c.v.type == Q7T_STRING) {
      EXPECT_EQ(Q7Str_GetLength(app.db(), s.index), 0);
    } else if (c.zeroed) {
      EXPECT_EQ(bytes_of(c.v), 0u) << int(c.v.type);
    } else {
      EXPECT_EQ(bytes_of(c.v), 99u);
    }
  }
  EXPECT_EQ(Q7Fb_MissingFunctionHandler(Q7FB_CHECK_ARGS, nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
  // Lifecycle calls (no argument words) and a count of 0 write nothing.
  EXPECT_EQ(Q7Fb_MissingFunctionHandler(Q7FB_INSTANCE_INIT, app.db(), nullptr, nullptr, nullptr, nullptr), 0u);
  uint16_t none[] = {1, 0, Q7T_DINT};
  Q7Fb_MissingFunctionHandler(Q7FB_RUN, app.db(), nullptr, nullptr, none + 2, none);
}

TEST(Blocks, SourceAnsweringLargerSizesAtBuildCannotOverrunTheData) {
  // BIG asks for 64 bytes at the layout and for 64 + 4096 when the instances are built:
  // the instance gets the stand-by handler instead of data outside table 15.
  SourceGuard src({{"BIG", RecHandler(5)}, {"RECB", RecHandler(1)}});
  Q7ImageBuilder b;
  b.block_class("RECB", 1);
  b.block_class("BIG", 2);
  b.instance(1);
  b.instance(2);
  ExecApp app(b, [] { g_rec_grow = 4096; });
  ASSERT_EQ(app.rc(), 0);
  EXPECT_EQ(Q7Fb_HandlerByNumber(Q7Fb_GetInstance(app.db(), 1)->handler),
            &Q7Fb_MissingBlockHandler);  // RECB grew too
  EXPECT_EQ(Q7Fb_HandlerByNumber(Q7Fb_GetInstance(app.db(), 2)->handler),
            &Q7Fb_MissingBlockHandler);
  EXPECT_TRUE(app.st()->flags & Q7ST_MISSING);
}

TEST(Blocks, FullClassTableSkipsFurtherClasses) {
  SourceGuard src({{"RECA", RecHandler(0)}, {"RECB", RecHandler(1)}});
  Q7ImageBuilder b;
  b.block_class("RECB", 101);
  b.instance(101);
  // The layout saw one class fewer than the sources now offer.
  ExecApp app(b, [] {});
  ASSERT_EQ(app.rc(), 0);
  Q7DbTable& t = app.table(Q7TB_FBCLASSES);
  uint16_t cap = t.capacity;
  t.capacity = uint16_t(cap - 1);
  Q7Fb_RegisterClasses(app.image(), app.db());
  EXPECT_EQ(t.used, cap - 1);
  EXPECT_EQ(app.missing(), (std::vector<std::string>{"RECB"}));
  t.capacity = cap;
}

}  // namespace
