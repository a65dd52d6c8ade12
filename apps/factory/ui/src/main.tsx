import { createRoot } from 'react-dom/client';
import { App } from './App';
import { installCspLogger } from './frame/cspLogger';
import { Providers } from './Providers';

// Before anything renders, so no violation goes unrecorded.
installCspLogger();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <Providers>
      <App />
    </Providers>,
  );
}
