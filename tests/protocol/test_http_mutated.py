"""A short mixed load of mutated web requests (cut and reset program
requests, chunked and large bodies, Expect, proxy, CONNECT, HTTPS, mangled
heads; the generator of bench/http_mutated.py): the server survives it,
answers clean HTTP and HTTPS requests during and after it, gives its
descriptors back, and ends cleanly."""

import unittest

from mutatedweb import Upstream, mutated_server, run_load, stop_server


class MutatedLoad(unittest.TestCase):
    def test_mixed_mutated_requests_leave_the_server_serving(self):
        upstream = Upstream()
        self.addCleanup(upstream.close)
        server = mutated_server(upstream)
        self.addCleanup(server.cleanup)
        server.start()
        result = run_load(server, upstream, requests=4000, duration=20, processes=3, threads=4, seed='test',
                          check_every=10)
        stop_server(server, result)
        self.assertGreater(result.total, 0)
        self.assertEqual(result.failures, [], result.summary())


if __name__ == '__main__':
    unittest.main()
