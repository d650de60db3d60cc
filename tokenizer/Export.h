// Symbol visibility for the tokenizer: everything is hidden unless marked.
#pragma once

#define ORTO_TOKENIZER_EXPORT __attribute__((visibility("default")))
