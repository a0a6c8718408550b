/*
 * Runs posted jobs on a fixed set of threads; destruction waits until the queued jobs have
 * finished.
 */
#include "host/worker_pool.h"

#include <boost/asio/post.hpp>

namespace tolvan::host {

WorkerPool::WorkerPool(std::size_t threads) : pool_(threads) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(std::function<void()> job) { boost::asio::post(pool_, std::move(job)); }

void WorkerPool::stop() { pool_.join(); }

}  // namespace tolvan::host
