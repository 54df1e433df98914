"""Tests that run the modules against a real credential vault and a real browser."""
