// A shared library standing in for the llama.cpp release's libllama: it only has to exist where
// the loader looks for it.
extern "C" int fake_llama_library_release() { return 7668; }
