"""Side-by-side timings of the native modules and plain-Python twins of them.

Run ``python -m benchmarks`` from the repository root (``--help`` for options).
"""
