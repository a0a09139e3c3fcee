// Start-up and orderly shutdown of the process.
#pragma once

int serverMain(int argc, char** argv);
