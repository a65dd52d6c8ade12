import { startDeviceEarly } from './device/startEarly';
import { installCspLogger } from './frame/cspLogger';
import { askUpdatePolicyEarly } from './update/askPolicyEarly';

// Before anything renders, so no violation goes unrecorded.
installCspLogger();
// The questions at start go out now, in their order, while the rest of the UI loads.
askUpdatePolicyEarly();
startDeviceEarly();

const root = document.getElementById('root');
if (root) {
  import('./mountApp').then(
    ({ mountApp }) => mountApp(root),
    (error: unknown) => console.error('the UI could not be loaded', error),
  );
}
