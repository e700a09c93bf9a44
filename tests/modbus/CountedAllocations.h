#pragma once
// Every allocation of the test program counted, so that a test can show what a byte costs.

long allocationsSoFar();
