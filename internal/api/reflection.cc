/*
 * Answers gRPC server reflection (v1) from the protobuf descriptors linked into the binary. The
 * option adds a plugin to the builder; while the server is built, the plugin registers the service
 * and then passes it the list of service names. After that each client stream is a loop of one
 * request, one lookup and one response. The list pointer is the only state the streams share, and
 * every other answer comes from the generated descriptor pool.
 */
#include "internal/api/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "proto/grpc/reflection/v1/reflection.grpc.pb.h"

namespace stage_wall::api {
namespace {

namespace v1 = grpc::reflection::v1;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

class ReflectionService final : public v1::ServerReflection::Service {
 public:
  // The server's names of its services, known once it is built. Handlers run on gRPC's threads,
  // which the store here hands the list to.
  void SetServices(const std::vector<std::string>* services) {
    // Only the pointer is kept, so the list must outlive every stream that may read it. The
    // release pairs with the acquire load in Answer: a handler that sees the pointer also sees the
    // names behind it.
    services_.store(services, std::memory_order_release);
  }

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* /*context*/,
      grpc::ServerReaderWriter<v1::ServerReflectionResponse, v1::ServerReflectionRequest>* stream)
      override {
    v1::ServerReflectionRequest request;
    while (stream->Read(&request)) {
      v1::ServerReflectionResponse response;
      grpc::Status status = Answer(request, response);
      // A failed lookup is an answer, not the end of the call: the code and text travel in the
      // response (NOT_FOUND as 5), and the client can go on asking on the same stream.
      if (!status.ok()) {
        v1::ErrorResponse& error = *response.mutable_error_response();
        error.set_error_code(status.error_code());
        error.set_error_message(status.error_message());
      }
      response.set_valid_host(request.host());
      *response.mutable_original_request() = request;
      // A failed write means the stream is broken, so no further request is read.
      if (!stream->Write(response)) break;
    }
    return grpc::Status::OK;
  }

 private:
  grpc::Status Answer(const v1::ServerReflectionRequest& request,
                      v1::ServerReflectionResponse& response) const {
    const DescriptorPool& pool = *DescriptorPool::generated_pool();
    switch (request.message_request_case()) {
      case v1::ServerReflectionRequest::kListServices: {
        const std::vector<std::string>* services = services_.load(std::memory_order_acquire);
        if (services == nullptr) return {grpc::StatusCode::NOT_FOUND, "Services not found."};
        v1::ListServiceResponse& list = *response.mutable_list_services_response();
        for (const std::string& name : *services) list.add_service()->set_name(name);
        return grpc::Status::OK;
      }
      case v1::ServerReflectionRequest::kFileByFilename: {
        const FileDescriptor* file = pool.FindFileByName(request.file_by_filename());
        if (file == nullptr) return {grpc::StatusCode::NOT_FOUND, "File not found."};
        AddFiles(*file, response);
        return grpc::Status::OK;
      }
      case v1::ServerReflectionRequest::kFileContainingSymbol: {
        const FileDescriptor* file =
            pool.FindFileContainingSymbol(request.file_containing_symbol());
        if (file == nullptr) return {grpc::StatusCode::NOT_FOUND, "Symbol not found."};
        AddFiles(*file, response);
        return grpc::Status::OK;
      }
      case v1::ServerReflectionRequest::kFileContainingExtension: {
        const v1::ExtensionRequest& wanted = request.file_containing_extension();
        // Extension numbers are unique only within the type they extend, so the type is looked up
        // first. The file returned is the one that declares the extension, which may not be the
        // type's own.
        const auto* type = pool.FindMessageTypeByName(wanted.containing_type());
        if (type == nullptr) return {grpc::StatusCode::NOT_FOUND, "Type not found."};
        const auto* extension = pool.FindExtensionByNumber(type, wanted.extension_number());
        if (extension == nullptr) return {grpc::StatusCode::NOT_FOUND, "Extension not found."};
        AddFiles(*extension->file(), response);
        return grpc::Status::OK;
      }
      case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const auto* type = pool.FindMessageTypeByName(request.all_extension_numbers_of_type());
        if (type == nullptr) return {grpc::StatusCode::NOT_FOUND, "Type not found."};
        std::vector<const google::protobuf::FieldDescriptor*> extensions;
        // A known type without extensions gives an empty list and OK; only an unknown type is an
        // error.
        pool.FindAllExtensions(type, &extensions);
        v1::ExtensionNumberResponse& numbers = *response.mutable_all_extension_numbers_response();
        for (const auto* extension : extensions) numbers.add_extension_number(extension->number());
        numbers.set_base_type_name(request.all_extension_numbers_of_type());
        return grpc::Status::OK;
      }
      // Also reached when the request has no kind set.
      default:
        return {grpc::StatusCode::UNIMPLEMENTED, ""};
    }
  }

  // `file` and every file it imports, directly or not, each once.
  static void AddFiles(const FileDescriptor& file, v1::ServerReflectionResponse& response) {
    // Depth first with an explicit stack, the requested file first. If A imports B and C, and both
    // import D, the result is A, B, D, C.
    std::unordered_set<std::string> seen;
    std::vector<const FileDescriptor*> pending = {&file};
    v1::FileDescriptorResponse& files = *response.mutable_file_descriptor_response();
    while (!pending.empty()) {
      const FileDescriptor* next = pending.back();
      pending.pop_back();
      // Checked when taken off the stack, not when pushed, so a file imported twice may wait there
      // twice; the second is dropped here.
      if (!seen.insert(next->name()).second) continue;
      google::protobuf::FileDescriptorProto proto;
      next->CopyTo(&proto);
      proto.SerializeToString(files.add_file_descriptor_proto());
      // Pushed in reverse so that the first import is popped first.
      for (int i = next->dependency_count() - 1; i >= 0; --i)
        pending.push_back(next->dependency(i));
    }
  }

  std::atomic<const std::vector<std::string>*> services_ = nullptr;
};

// Registers the service when the server is built, and hands it the server's list of services
// once that is complete.
class ReflectionPlugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "stage_wall_reflection_v1"; }
  void InitServer(grpc::ServerInitializer* si) override { si->RegisterService(service_); }
  void Finish(grpc::ServerInitializer* si) override { service_->SetServices(si->GetServiceList()); }
  void ChangeArguments(const std::string& /*name*/, void* /*value*/) override {}
  // The service's handler is a blocking one, so the builder has to provide threads for synchronous
  // calls.
  bool has_sync_methods() const override { return true; }

 private:
  // Shared, since the plugin still needs the service in Finish after InitServer has registered it.
  std::shared_ptr<ReflectionService> service_ = std::make_shared<ReflectionService>();
};

class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments* /*args*/) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ReflectionPlugin>());
  }
};

}  // namespace

// Takes effect only if given to the builder before the server is built.
std::unique_ptr<grpc::ServerBuilderOption> NewReflectionV1() {
  return std::make_unique<ReflectionOption>();
}

}  // namespace stage_wall::api
