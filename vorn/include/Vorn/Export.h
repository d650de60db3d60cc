// Symbol visibility for the support library.
#pragma once

#define VORN_EXPORT __attribute__((visibility("default")))
