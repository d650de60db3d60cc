// A library the generator's NotedNeedsGone template is linked against and that is never found
// at run time: the copies of that template fail to open for a missing library.
extern "C" __attribute__((visibility("default"))) void notedTemplateMissing() {}
