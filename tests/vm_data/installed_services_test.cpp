// The installed services: the driver's database is laid out and built with the I/O driver,
// Modbus and the external variables in place.
#include <gtest/gtest.h>

#include "core/vm/q7_db_hooks.h"
#include "platform/io/slot_io.h"
#include "shell/main/start_routes.h"
#include "tests/vm_data/vm_data_support.h"

TEST(DbInstalledServices, BuildWithIoRunsWithTheRealServices) {
  shell_install_route("database services");
  Q7ImageBuilder ib;
  ib.var_dint("D", 3);
  ib.io_config({0, 0, 0, 0});
  std::vector<uint8_t> img = ib.build();
  Q7CodeImage im{img.data(), uint32_t(img.size())};
  Q7DbTable d[Q7TB_COUNT];
  ASSERT_EQ(Q7DB_ComputeLayout(&im, d), 0);
  EXPECT_EQ(d[Q7TB_IOAREA].byte_size, slot_io_get_size());
  std::vector<uint64_t> block((Q7DB_ComputeSize(d) + 7) / 8, 0);
  auto* db = reinterpret_cast<Q7Database*>(block.data());
  std::memcpy(db->tables, d, sizeof d);
  Q7DB_LinkTables(db);
  EXPECT_EQ(Q7DB_BuildWithIo(&im, db), 0);
  Q7DB_SetServices(nullptr);
  Q7DB_ReleaseImage(&im);
}
