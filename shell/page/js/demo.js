// The demo preview (a plain browser with "demo" in the query): built in its own step.

function demo() {}

function demoCmd(c) {}
