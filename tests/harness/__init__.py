"""Shared test harness for the black-box tests.

Every test that starts the core or a stand-in does so inside a network
namespace of its own (only loopback, or veth links the test made itself) and
with HOME and the XDG folders in a temporary directory, so nothing leaves the
machine or touches the real desktop settings.
"""
