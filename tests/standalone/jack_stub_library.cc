// Stands in for a JACK client library of an older kind, without the session calls: it has
// only the client-open entry point, which finds no server.
extern "C" {

__attribute__((visibility("default"))) void* jack_client_open(const char*, int, int* status, ...) {
  if (status != nullptr) *status = 0x11;
  return nullptr;
}

}
