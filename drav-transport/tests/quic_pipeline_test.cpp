// The content pipeline over a real connection: the write path uploads through pooled QUIC
// storage sessions to the peer, and the read path of another store with nothing local
// fetches the content back from it, byte for byte.
#include <gtest/gtest.h>

#include "drav_storage/local/immutable_store.h"
#include "drav_storage/read/read_object.h"
#include "drav_storage/write/write_content.h"
#include "drav_transport/pipeline_session.h"
#include "fake_protocol.h"
#include "quic_fixture.h"

namespace {

using namespace transport_test;
using drav_storage::local::LocalImmutableStore;

std::shared_ptr<drav_storage::ImmutableStore> memory_store() {
  // Each call opens a store of its own, so the reader shares nothing with the writer and can get
  // the content only over the connection.
  auto s = LocalImmutableStore::open(std::nullopt, {});
  EXPECT_TRUE(s);
  return s.value();
}

TEST(QuicPipeline, ContentWrittenThroughTheConnectionReadsBackFromTheRemote) {
  quic_test::PeerFixture f;
  auto proto = std::make_shared<FakeProtocol>();
  const auto ca = f.ca.certificate();
  const std::string peer_url = f.peer->url();
  // The path and the url are captured by value because the protocol object keeps this maker and
  // calls it later, from connect() onwards.
  proto->storage_maker = [ca, peer_url](std::weak_ptr<drav_transport::Connection> owner, std::string,
                                        std::uint64_t) -> traits::Op<std::shared_ptr<traits::Storage>> {
    // The coroutine is a lambda without captures that takes all it needs as parameters. Parameters
    // are kept in the coroutine's frame, while captures would stay in the temporary closure, which
    // is gone by the time the suspended coroutine resumes.
    return [](std::string url, std::weak_ptr<drav_transport::Connection> o,
              std::filesystem::path authority) -> traits::Op<std::shared_ptr<traits::Storage>> {
      auto opening = drav_transport::quic::storage_service::StorageClient::open(
          url, Context(), "", "", std::move(o), quic_test::fast_options(authority));
      auto opened = co_await std::move(opening);
      if (!opened) co_return drav_base::Err(std::move(opened).error());
      co_return std::shared_ptr<traits::Storage>(std::move(opened).value());
    }(peer_url, std::move(owner), ca);
  };
  // What register_fake() returns serves as the url's scheme, which leads connect() to the maker
  // above; the peer's real address travels only in the capture.
  const std::string remote = register_fake(proto) + "://localhost";
  auto connected = rt::block_on(drav_transport::connect(remote, "", ctx(1), 3));
  ASSERT_TRUE(connected) << connected.error().message();
  auto c = connected.value();

  const Context partition = ctx(1);
  const Context context = ctx(2);
  const Bytes content = quic_test::random_bytes(3u << 20, 77);
  auto writer = memory_store();
  auto upload = drav_transport::pipeline_session(c, partition, "writer");
  auto written = rt::block_on(drav_storage::write_content(drav_storage::WriteOptions{}, writer, content, partition,
                                                          context, upload, nullptr));
  ASSERT_TRUE(written) << written.error().message();
  // A snapshot from before the read, so that the get count further down is compared with the puts
  // of this write alone.
  const auto stats = f.peer->stats();
  EXPECT_GT(stats.puts_new, 10u);  // chunked into many fragments
  EXPECT_EQ(stats.sessions_started, 3u);

  auto reader = memory_store();
  auto download = drav_transport::pipeline_session(c, partition, "reader");
  auto read = rt::block_on(
      drav_storage::read::read(reader, partition, written.value().first, drav_storage::ReadOptions{}, download));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read.value(), content);
  // Command 1 is get. At least one get for each newly stored fragment shows that the content came
  // from the peer.
  EXPECT_GE(f.peer->stats().by_command[1], stats.puts_new);

  // A fragment the remote does not hold is reported, never invented.
  auto missing = rt::block_on(drav_storage::read::read(reader, partition, drav_base::Address(Hash::from_u64(5), context),
                                                       drav_storage::ReadOptions{}, download));
  // Neither the reader's store nor the peer was given this address, so the error has to come
  // through both.
  EXPECT_FALSE(missing);
  // Ends the connections while the peer still runs, since f is destroyed only when the test
  // returns.
  drav_transport::drop_connections();
}

}  // namespace
