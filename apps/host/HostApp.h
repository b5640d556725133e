// beidou-host: loads the channel module, fills the host database, runs the channel thread with its port,
// console and standard-input commands, and stops cleanly.
#pragma once

int RunHost(int argc, char** argv);
