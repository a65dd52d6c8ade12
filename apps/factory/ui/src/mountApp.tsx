// The UI itself (React, the component kit, the application frame): loaded by main.tsx once the
// page's first, small module has started the device's questions at start.
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { Providers } from './Providers';

export function mountApp(root: HTMLElement): void {
  createRoot(root).render(
    <Providers>
      <App />
    </Providers>,
  );
}
