#pragma once
// The fixed documents of the service, sent byte for byte as stored.
#include <string>
#include <string_view>

namespace kavo::server {

std::string_view service_descriptor();  // GET /.well-known/kavoservice.json
std::string_view openrpc_document();    // GET /openrpc.json
std::string_view favicon_svg();         // GET /favicon.svg

// The body of GET /health, built per request: it shows that the process answers.
std::string health_json();

}  // namespace kavo::server
