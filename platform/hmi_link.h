// The HMI link: the service for the HMI program on this controller and for the PC tool that
// edits its project. Over TCP (port 5555, controller.txt hmi_port) the tool asks whether a
// memory card is present, probes the controller, and opens sessions that download the HMI
// project, the password file and user files, make the HMI program quit, or install a
// downloaded project and start the HMI program again. The HMI program itself is outside the
// driver: the link writes its files, starts its executable and talks to it through the quit
// registers 8203 and 8204.
//
// Every message is a 16-byte little-endian header (code, 3 bytes, name length, end mark,
// length), optionally followed by a data block of 1..4096 bytes.
#pragma once

#include <cstdint>

// Folders and files of the link (controller paths).
constexpr const char* HMI_INSTALLED_FOLDER = "\\System_Disk\\Trelvane\\sirevoy";
constexpr const char* HMI_EXCHANGE_FOLDER = "\\Email_ETH\\SIREVOY";
constexpr const char* HMI_PASSWORD_FILE = "\\System_Disk\\Trelvane\\sirevoy\\passwd.txt";
constexpr const char* HMI_USER_FOLDER = "\\Micro_SD\\Sirevo\\user\\";
constexpr const char* HMI_PROGRAM = "\\System_Disk\\Trelvane\\Sirevo-TSL.exe";
constexpr int HMI_PROJECT_FILES = 16;
constexpr uint32_t HMI_BLOCK_MAX = 4096;
// A path of the link and its NUL fit in 100 bytes: a user file's name is at most 77 bytes.
constexpr uint32_t HMI_PATH_MAX = 100;

// Header codes.
enum HmiCode : uint8_t {
  HMI_INSTALL = 0x11,        // session: install the project, start the HMI program
  HMI_PROJECT = 0xA0,        // session: project files follow
  HMI_CARD_QUERY = 0xA1,     // server: is a memory card present?
  HMI_CARD_YES = 0xA2,
  HMI_CARD_NO = 0xA3,
  HMI_PASSWORD = 0xB0,       // session: the password file follows
  HMI_ACK = 0xB1,            // user file: send it / block received
  HMI_END = 0xBF,            // no more files
  HMI_USER_FILES = 0xC0,     // session: user files follow
  HMI_USER_FILE = 0xC2,      // one user file: name length, size, name
  HMI_SKIP = 0xC3,           // user file present with that size: not sent
  HMI_DONE = 0xD0,           // session's final answer: done
  HMI_FAILED = 0xD1,         // session's final answer (or a user file's): failed
  HMI_ECHO = 0xE0,           // server: probe
  HMI_SESSION = 0xE1,        // server: open a session
  HMI_QUIT = 0xFF            // session: make the HMI program quit
};

// First-cycle configuration of an HMI link record: the run registers, the HMI start word, the
// installed project copied to the exchange folder, the server thread, the card folders.
// Nothing happens while configured. 1 (configured).
int hmi_link_configure();
// At the application's stop, when configured: the quit pair, the start word, the listener
// and the server thread ended (a session still running goes on to its end), 500 ms for the
// HMI program to go.
void hmi_link_close();
// Starts the HMI program (the first-cycle start after a configured link).
void hmi_start_program(const char* path);

// 1 when each of the 16 project files of the folder can be opened for reading.
int hmi_project_present(const char* folder);
// Copies project files 00..15 from one folder to the other, overwriting; 0 at the first
// failed copy, 1 when all were copied.
int hmi_copy_project(const char* from, const char* to);
// Run registers to 0, then the HMI program started with an empty command line.
void hmi_restart();
// The quit pair into registers 8203 and 8204.
void hmi_write_quit_pair();
