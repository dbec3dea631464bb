// Server reflection under its version 1 name (grpc.reflection.v1.ServerReflection), beside the
// v1alpha one that Debian's libgrpc++_reflection serves: newer tools ask for v1 first. The two
// versions' messages are the same field for field, and both answer from the descriptors compiled
// into the process, the same way.
//
//   grpc::reflection::InitProtoReflectionServerBuilderPlugin();  // v1alpha
//   builder.SetOption(app::NewReflectionV1());                   // v1
#pragma once

#include <grpcpp/impl/server_builder_option.h>

#include <memory>

namespace stage_wall::app {

// A builder option that registers the v1 reflection service; it lists the services the server
// was built with.
std::unique_ptr<grpc::ServerBuilderOption> NewReflectionV1();

}  // namespace stage_wall::app
