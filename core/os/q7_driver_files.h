// The driver's own files below ROOT. Applications (file functions, CSV log, directory
// blocks, file sending) and peers never reach them: every path they name goes through
// Q7Os_AppMayUse first.
#pragma once

#include <cstdint>

// Every file the driver makes or reads below ROOT belongs in this list (controller paths; '*'
// and '?' in the last component stand for a family of files).
inline constexpr const char* kQ7DriverFiles[] = {
    "\\q7.hot",
    "\\System_Disk\\Trelvane\\trelvane_rx_5000",
    "\\System_Disk\\Trelvane\\controller.txt",
    "\\System_Disk\\Trelvane\\registry.txt",
    "\\System_Disk\\Trelvane\\extra_ports.txt",
    "\\System_Disk\\Trelvane\\serial_ports.txt",
    "\\System_Disk\\Trelvane\\q7.cod",
    "\\System_Disk\\Trelvane\\q7.upd",
    "\\System_Disk\\Trelvane\\q7.upl",
    "\\System_Disk\\Trelvane\\status.txt",
    "\\System_Disk\\Trelvane\\Trelvane-RX-5000.lock",
    "\\System_Disk\\Trelvane\\Trelvane-RX-5000.fifo",
    "\\System_Disk\\Trelvane\\fleetmem.shm",
    "\\System_Disk\\Trelvane\\retain.bin",
    "\\System_Disk\\Trelvane\\retain.jnl",
    "\\System_Disk\\Trelvane\\eeprom.bin",
    "\\System_Disk\\Trelvane\\eeprom.jnl",
    "\\System_Disk\\Trelvane\\field_in.txt",
    "\\System_Disk\\Trelvane\\field_out.txt",
    "\\System_Disk\\Trelvane\\slot?.*",
    // The simulated module buses' configuration, control and state files (rmod_bus).
    "\\System_Disk\\Trelvane\\rmod_*.txt",
    "\\System_Disk\\Trelvane\\Trelvane_RX_5000.lnk",
    "\\System_Disk\\Trelvane\\schedule_in_PAC.lnk",
    "\\System_Disk\\Trelvane\\Sirevo-TSL.exe",
    "\\System_Disk\\Trelvane\\USER_C.DLL",
    "\\System_Disk\\Trelvane\\Brevantix.DLL",
    "\\System_Disk\\Trelvane\\Sirevoy\\passwd.txt",
    "\\System_Disk\\Trelvane\\Sirevoy\\Sirevoy_??.txt",
    "\\Email_ETH\\Sirevoy\\Sirevoy_??.txt",
    "\\Email_ETH\\g_Alarm\\current_alarm.bin",
    "\\System_Disk\\Trelvane\\schedule_in_pac.txt",
    "\\System_Disk\\Trelvane\\schedule_in_pac.work",
    "\\EMAIL_ETH\\schedule_in_pac.txt",
    // The file-sending worker's staging copies (one at a time, while a transfer runs).
    "\\Email_ETH\\sendfile_*.stage",
};

// Files the driver writes that are not its own (the user files the HMI link receives, the
// shortcuts it puts on the desktop): applications use them as any other. The temporary file
// of the driver's atomic writer beside one of them (host/ce_files.h) is the driver's, though:
// no application or peer makes or reaches a name of that form there, so that the start-up
// sweep can tell what a power cut left from a user's file.
inline constexpr const char* kQ7DriverWrittenFiles[] = {
    "\\Micro_SD\\Sirevo\\user\\*",
    "\\Windows\\Desktop\\Trelvane_RX_5000.lnk",
    "\\Windows\\Desktop\\schedule_in_PAC.lnk",
    "\\Windows\\桌面\\Trelvane_RX_5000.lnk",
    "\\Windows\\桌面\\schedule_in_PAC.lnk",
    "\\Windows\\袤醱\\Trelvane_RX_5000.lnk",
    "\\Windows\\袤醱\\schedule_in_PAC.lnk",
};

// What a use of a path takes in: the file alone, or the path with everything below it (a
// rename or a delete, which carry a folder's content along, a folder copy or listing).
enum Q7OsReach : uint8_t { Q7OS_REACH_FILE = 0, Q7OS_REACH_TREE = 1 };

// 1 when an application, a block or a peer may use the controller path `name`: it stays
// below ROOT and names none of the driver's own files nor the temporary or damaged copy
// beside one ("<file>.tmp...", "<file>.damaged"), nor the atomic writer's temporary file
// beside a file it writes for others; with Q7OS_REACH_TREE it is not a folder that holds one
// of the driver's own either. Case is ignored, as the controller's file system ignores it.
uint8_t Q7Os_AppMayUse(const char* name, Q7OsReach reach);

// Q7Os_AppMayUse, and no component of the path below ROOT is a symbolic link (one inside ROOT
// is otherwise followed): for the blocks that act on what lies behind a name and must not be
// led elsewhere by a link, the directory functions (a tree copied or deleted) and file sending
// (a file sent away).
uint8_t Q7Os_AppMayUseWithoutLink(const char* name, Q7OsReach reach);

// At start, once this copy owns ROOT (no other process writes below it): removes the temporary
// files that the atomic writer left (a power cut in a write) beside the driver's own files and
// the files it writes for others; nothing else, and none this process is writing. Returns the
// number removed.
int Q7Os_RemoveStaleTemporaries();
