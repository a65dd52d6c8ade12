import { createRoot } from 'react-dom/client';
import { App } from './App';
import { Providers } from './Providers';

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <Providers>
      <App />
    </Providers>,
  );
}
